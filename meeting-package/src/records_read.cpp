/*
 * Turns the JSON lists and enumerations of a package into records, pulling values from one shared
 * Reader in document order. Each record type has a key table, a table of required flags and a
 * shape; read_record is given the shape and calls back with a key's index, and the switch there
 * reads the matching member. The list readers repeat a record reader through read_list, which
 * keeps or drops the results. The enumeration name tables serve both directions, reading and
 * text().
 */
#include "records_read.hpp"

#include <array>

#include "package_path.hpp"

namespace qev::meeting_package::impl {

namespace {

// The position of the matched name becomes the enumerator's value, so a name table must stand in
// the order of its enum. With kMeetingStatuses, "ready" is at index 1 and becomes the enumerator
// of value 1.
template <class E, std::size_t N>
E read_enum(Reader& r, const std::array<std::string_view, N>& names) {
  return static_cast<E>(r.read_unit_variant(names));
}

// Reordering or inserting a name here changes what read_enum returns and what text() prints, so
// the enum must change with it.
constexpr std::array<std::string_view, 2> kMeetingKinds{"meeting", "note"};
constexpr std::array<std::string_view, 3> kMeetingStatuses{"processing", "ready", "failed"};
constexpr std::array<std::string_view, 2> kActionItemKinds{"task", "decision"};
constexpr std::array<std::string_view, 4> kContextItemKinds{"text", "link", "file", "chat"};

// take_null uses up a null, so the number is read only when there is a value left to read.
std::optional<float> read_optional_f32(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return read_f32(r);
}

// A path inside the package, relative to its root.
std::string read_package_path(Reader& r) {
  std::string path = r.read_string();
  // The string is read first and judged as a whole: "clips/a.wav" passes, while "../a.wav" and
  // "/a.wav" end the read with this message.
  if (leaves_package(path)) r.data("invalid value: path, expected a path inside the package");
  return path;
}

std::optional<std::string> read_optional_package_path(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return read_package_path(r);
}

// Reads a sequence by calling read_one once for each element. With Keep::Nothing the elements
// still go through every check and the returned vector is empty, so an empty result does not mean
// an empty list.
template <class T, class ReadOne>
std::vector<T> read_list(Reader& r, Keep keep, ReadOne read_one) {
  std::vector<T> out;
  r.read_sequence([&] {
    // The element must be read even when it is dropped, because this is what moves the reader past
    // it.
    T one = read_one(r);
    if (keep == Keep::All) out.push_back(std::move(one));
  });
  return out;
}

// The index of a key here is the case number in read_word. Adding or moving a key means changing
// the switch, the flags and the element count in the shape's text together.
constexpr std::array<std::string_view, 4> kWordKeys{"text", "startMs", "endMs", "confidence"};
// Runs parallel to kWordKeys: the one false stands for "confidence", whose member is an optional.
constexpr std::array<bool, 4> kWordRequired{true, true, true, false};
constexpr RecordShape kWordShape{"struct PortableWord", "struct PortableWord with 4 elements",
                                 kWordKeys, kWordRequired};

constexpr std::array<std::string_view, 6> kSegmentKeys{"speakerLabel", "startMs", "endMs",
                                                       "text", "confidence", "words"};
// The last two flags belong to "confidence" and "words", which both accept null as well.
constexpr std::array<bool, 6> kSegmentRequired{true, true, true, true, false, false};
constexpr RecordShape kSegmentShape{"struct PortableSegment",
                                    "struct PortableSegment with 6 elements", kSegmentKeys,
                                    kSegmentRequired};

constexpr std::array<std::string_view, 3> kSpeakerKeys{"label", "displayName", "clipPath"};
constexpr std::array<bool, 3> kSpeakerRequired{true, true, false};
constexpr RecordShape kSpeakerShape{"struct PortableSpeaker",
                                    "struct PortableSpeaker with 3 elements", kSpeakerKeys,
                                    kSpeakerRequired};

constexpr std::array<std::string_view, 5> kActionKeys{"kind", "text", "assignee", "done",
                                                      "sourceQuote"};
// "done" is required although "assignee" before it is not, so the false flags are not all at the
// end.
constexpr std::array<bool, 5> kActionRequired{true, true, false, true, false};
constexpr RecordShape kActionShape{"struct PortableActionItem",
                                   "struct PortableActionItem with 5 elements", kActionKeys,
                                   kActionRequired};

constexpr std::array<std::string_view, 2> kScreenshotKeys{"timestampMs", "relativePath"};
constexpr std::array<bool, 2> kScreenshotRequired{true, true};
constexpr RecordShape kScreenshotShape{"struct PortableScreenshot",
                                       "struct PortableScreenshot with 2 elements",
                                       kScreenshotKeys, kScreenshotRequired};

// Columns are padded by the formatter's layout only; the order runs row by row, which makes
// "sender" index 3 and "relativePath" index 7.
constexpr std::array<std::string_view, 8> kContextKeys{"kind",       "timestampMs", "source",
                                                       "sender",     "externalId",  "text",
                                                       "linkUrl",    "relativePath"};
// "externalId" at index 4 is required between optional neighbours; "text", "linkUrl" and
// "relativePath" may each be left out, whatever the kind is.
constexpr std::array<bool, 8> kContextRequired{true, true, true, false, true, false, false, false};
constexpr RecordShape kContextShape{"struct PortableContextItem",
                                    "struct PortableContextItem with 8 elements", kContextKeys,
                                    kContextRequired};

// Keep is needed here because a segment holds a list of its own. Start and end times are stored as
// read, with no check of their order.
PortableSegment read_segment(Reader& r, Keep keep) {
  PortableSegment s;
  r.read_record(kSegmentShape, [&](std::size_t i) {
    switch (i) {
      case 0: s.speaker_label = r.read_string(); break;
      case 1: s.start_ms = read_i64(r); break;
      case 2: s.end_ms = read_i64(r); break;
      case 3: s.text = r.read_string(); break;
      case 4: s.confidence = read_optional_f32(r); break;
      default:
        // A null leaves words unset, while "[]" gives an empty vector, so the two stay distinct
        // for the caller.
        if (r.take_null()) s.words.reset();
        else s.words = read_words(r, keep);
    }
  });
  return s;
}

PortableSpeaker read_speaker(Reader& r) {
  PortableSpeaker s;
  r.read_record(kSpeakerShape, [&](std::size_t i) {
    switch (i) {
      case 0: s.label = r.read_string(); break;
      case 1: s.display_name = r.read_string(); break;
      // The clip path goes through the package path check; label and display name are free text.
      default: s.clip_path = read_optional_package_path(r);
    }
  });
  return s;
}

PortableScreenshot read_screenshot(Reader& r) {
  PortableScreenshot s;
  r.read_record(kScreenshotShape, [&](std::size_t i) {
    // Index 0 is the time; the only other key is the path, which is required and may not be null.
    if (i == 0) s.timestamp_ms = read_i64(r);
    else s.relative_path = read_package_path(r);
  });
  return s;
}

// The kind does not decide which other members are expected: a "link" item without "linkUrl" is
// read like the rest.
PortableContextItem read_context_item(Reader& r) {
  PortableContextItem c;
  r.read_record(kContextShape, [&](std::size_t i) {
    switch (i) {
      case 0: c.kind = read_context_item_kind(r); break;
      case 1: c.timestamp_ms = read_i64(r); break;
      case 2: c.source = r.read_string(); break;
      case 3: c.sender = read_optional_string(r); break;
      case 4: c.external_id = r.read_string(); break;
      case 5: c.text = read_optional_string(r); break;
      case 6: c.link_url = read_optional_string(r); break;
      // Unlike link_url, which is taken as any string, this one must stay inside the package.
      default: c.relative_path = read_optional_package_path(r);
    }
  });
  return c;
}

}  // namespace

PortableMeetingKind read_meeting_kind(Reader& r) {
  return read_enum<PortableMeetingKind>(r, kMeetingKinds);
}
PortableMeetingStatus read_meeting_status(Reader& r) {
  return read_enum<PortableMeetingStatus>(r, kMeetingStatuses);
}
PortableActionItemKind read_action_item_kind(Reader& r) {
  return read_enum<PortableActionItemKind>(r, kActionItemKinds);
}
// read_context_item above calls this through its declaration in the header, as it does
// read_optional_string.
PortableContextItemKind read_context_item_kind(Reader& r) {
  return read_enum<PortableContextItemKind>(r, kContextItemKinds);
}

std::optional<std::string> read_optional_string(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_string();
}

std::vector<std::string> read_strings(Reader& r, Keep keep) {
  return read_list<std::string>(r, keep, [](Reader& rr) { return rr.read_string(); });
}

// The callback may run in any key order, since each case fills its own member of w.
PortableWord read_word(Reader& r) {
  PortableWord w;
  r.read_record(kWordShape, [&](std::size_t i) {
    switch (i) {
      case 0: w.text = r.read_string(); break;
      case 1: w.start_ms = read_i64(r); break;
      case 2: w.end_ms = read_i64(r); break;
      default: w.confidence = read_optional_f32(r);
    }
  });
  return w;
}

PortableActionItem read_action_item(Reader& r) {
  PortableActionItem a;
  r.read_record(kActionShape, [&](std::size_t i) {
    switch (i) {
      case 0: a.kind = read_action_item_kind(r); break;
      case 1: a.text = r.read_string(); break;
      case 2: a.assignee = read_optional_string(r); break;
      case 3: a.done = r.read_bool(); break;
      default: a.source_quote = read_optional_string(r);
    }
  });
  return a;
}

std::vector<PortableWord> read_words(Reader& r, Keep keep) {
  // read_word takes just the reader, so it can be passed as it is.
  return read_list<PortableWord>(r, keep, read_word);
}
std::vector<PortableSegment> read_segments(Reader& r, Keep keep) {
  // The lambda hands keep down to the words of each segment. Without it a read that keeps nothing
  // would still gather the word list of every segment before dropping it.
  return read_list<PortableSegment>(r, keep, [keep](Reader& rr) { return read_segment(rr, keep); });
}
std::vector<PortableSpeaker> read_speakers(Reader& r, Keep keep) {
  return read_list<PortableSpeaker>(r, keep, read_speaker);
}
std::vector<PortableActionItem> read_action_items(Reader& r, Keep keep) {
  return read_list<PortableActionItem>(r, keep, read_action_item);
}
std::vector<PortableScreenshot> read_screenshots(Reader& r, Keep keep) {
  return read_list<PortableScreenshot>(r, keep, read_screenshot);
}
std::vector<PortableContextItem> read_context_items(Reader& r, Keep keep) {
  return read_list<PortableContextItem>(r, keep, read_context_item);
}

}  // namespace qev::meeting_package::impl

namespace qev::meeting_package {

// Looks up the same table that read_meeting_kind matches against, so a printed name reads back as
// the same value. There is no range check: v must be a real enumerator, here 0 or 1.
std::string_view text(PortableMeetingKind v) {
  return impl::kMeetingKinds[static_cast<std::size_t>(v)];
}
std::string_view text(PortableMeetingStatus v) {
  return impl::kMeetingStatuses[static_cast<std::size_t>(v)];
}
std::string_view text(PortableActionItemKind v) {
  return impl::kActionItemKinds[static_cast<std::size_t>(v)];
}
// Valid values run from 0 to 3, the positions in kContextItemKinds.
std::string_view text(PortableContextItemKind v) {
  return impl::kContextItemKinds[static_cast<std::size_t>(v)];
}

}  // namespace qev::meeting_package
