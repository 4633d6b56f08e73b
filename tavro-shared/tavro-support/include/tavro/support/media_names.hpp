#pragma once
// The name rules of release media: the app, version and file segments of a
// cached media file. Each rule covers the whole segment, so a name that passes
// never leaves its folder.
#include <string_view>

namespace tavro::support {

inline constexpr std::size_t kMaxMediaNameBytes = 64;

// 1 to 64 bytes of a to z.
bool valid_media_app(std::string_view app);
// 1 to 64 bytes of A-Z a-z 0-9 "-" "."; not starting with "."; at least one
// "." and no "..".
bool valid_media_version(std::string_view version);
// 1 to 64 bytes of A-Z a-z 0-9 "-" "." "_"; not starting with "."; the
// extension (after the last ".") is png, jpg, jpeg, gif, webp, mp4 or webm in
// any letter case.
bool valid_media_file(std::string_view file);

}  // namespace tavro::support
