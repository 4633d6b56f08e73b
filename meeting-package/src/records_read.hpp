#pragma once
// Readers of the package's list records and enumerations. Each consumes exactly
// the JSON value at the reader's position; a failure ends the whole read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_glue.hpp"

namespace qev::meeting_package::impl {

// What a read keeps of the lists: all of them, or nothing (each record is
// still read by the same rules, then dropped), so that checking a whole
// package needs memory for one record at a time and not for all of them.
enum class Keep : std::uint8_t { All, Nothing };

PortableMeetingKind read_meeting_kind(Reader& r);
PortableMeetingStatus read_meeting_status(Reader& r);
PortableActionItemKind read_action_item_kind(Reader& r);
PortableContextItemKind read_context_item_kind(Reader& r);

std::vector<PortableWord> read_words(Reader& r, Keep keep = Keep::All);
std::vector<PortableSegment> read_segments(Reader& r, Keep keep = Keep::All);
std::vector<PortableSpeaker> read_speakers(Reader& r, Keep keep = Keep::All);
std::vector<PortableActionItem> read_action_items(Reader& r, Keep keep = Keep::All);
std::vector<PortableScreenshot> read_screenshots(Reader& r, Keep keep = Keep::All);
std::vector<PortableContextItem> read_context_items(Reader& r, Keep keep = Keep::All);

std::vector<std::string> read_strings(Reader& r, Keep keep = Keep::All);
std::optional<std::string> read_optional_string(Reader& r);

// One record of each kind; exposed for the tests of single records.
PortableWord read_word(Reader& r);
PortableActionItem read_action_item(Reader& r);

}  // namespace qev::meeting_package::impl
