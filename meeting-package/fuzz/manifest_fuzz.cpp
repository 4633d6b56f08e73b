// The manifest decoder over arbitrary bytes: it must refuse or decode, never
// crash, and the check that opening uses must agree with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qev/meeting_package/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = qev::meeting_package::decode_manifest(text);
  auto checked = qev::meeting_package::check_manifest(text);
  if (decoded.ok() != checked.ok()) std::abort();
  if (decoded.ok() &&
      (decoded->meeting_uuid != checked->meeting_uuid || decoded->meeting.title != checked->title))
    std::abort();
  return 0;
}
