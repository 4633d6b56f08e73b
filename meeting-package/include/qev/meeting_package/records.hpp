#pragma once
// The records of a meeting package's manifest: transcript, speakers, action
// items, screenshots and context items. Plain values, read only, never written.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev::meeting_package {

// An instant in UTC; the offset a date was written with is not kept.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

enum class PortableMeetingKind : std::uint8_t { Meeting, Note };
enum class PortableMeetingStatus : std::uint8_t { Processing, Ready, Failed };
enum class PortableActionItemKind : std::uint8_t { Task, Decision };
enum class PortableContextItemKind : std::uint8_t { Text, Link, File, Chat };

// The names as written in a manifest, e.g. "meeting", "processing".
std::string_view text(PortableMeetingKind v);
std::string_view text(PortableMeetingStatus v);
std::string_view text(PortableActionItemKind v);
std::string_view text(PortableContextItemKind v);

struct PortableWord {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<float> confidence;
  friend bool operator==(const PortableWord&, const PortableWord&) = default;
};

struct PortableSegment {
  std::string speaker_label;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<float> confidence;
  // Absent or null: no word list, which differs from an empty one.
  std::optional<std::vector<PortableWord>> words;
  friend bool operator==(const PortableSegment&, const PortableSegment&) = default;
};

struct PortableSpeaker {
  std::string label;
  std::string display_name;
  std::optional<std::string> clip_path;
  friend bool operator==(const PortableSpeaker&, const PortableSpeaker&) = default;
};

struct PortableActionItem {
  PortableActionItemKind kind = PortableActionItemKind::Task;
  std::string text;
  std::optional<std::string> assignee;
  bool done = false;
  std::optional<std::string> source_quote;
  friend bool operator==(const PortableActionItem&, const PortableActionItem&) = default;
};

struct PortableScreenshot {
  std::int64_t timestamp_ms = 0;
  std::string relative_path;
  friend bool operator==(const PortableScreenshot&, const PortableScreenshot&) = default;
};

struct PortableContextItem {
  PortableContextItemKind kind = PortableContextItemKind::Text;
  std::int64_t timestamp_ms = 0;
  std::string source;
  std::optional<std::string> sender;
  std::string external_id;
  std::optional<std::string> text;
  std::optional<std::string> link_url;
  std::optional<std::string> relative_path;
  friend bool operator==(const PortableContextItem&, const PortableContextItem&) = default;
};

}  // namespace qev::meeting_package
