#pragma once
// The shared decision list of a call: entries, the checks every text passes
// before it is kept, and the revision of an entry's text.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavro/support/result.hpp"

namespace qev::core {

enum class DecisionError : std::uint8_t {
  EmptyText,
  TextTooLong,
  ControlCharacter,
  InvalidToken,
  InvalidName,
  ListFull,
};
std::string_view text(DecisionError e);

inline constexpr std::size_t kMaxDecisions = 1024;
inline constexpr std::size_t kMaxDecisionText = 4096;
inline constexpr std::size_t kMaxDecisionToken = 128;
inline constexpr std::size_t kMaxDecisionName = 256;

struct DecisionEntry {
  std::string id;         // token: the decision's UUID text
  std::string text;       // trimmed body text
  std::string author_id;  // token: the author's participant id
  std::string author_name;
  std::uint64_t kept_at_ms = 0;

  // Token check of the id, then the body text check; the id and the trimmed text.
  static tavro::support::Result<std::pair<std::string, std::string>, DecisionError> check_text(
      std::string_view id, std::string_view text);
  // Author id, name, then body text are checked; `checked_id` comes from check_text.
  static tavro::support::Result<DecisionEntry, DecisionError> make(
      std::string_view checked_id, std::string_view text, std::string_view author_id,
      std::string_view author_name, std::uint64_t kept_at_ms);

  bool operator==(const DecisionEntry&) const = default;
};

class DecisionList {
 public:
  // Revises the text of the first entry with `id`: a copy of the changed entry,
  // nothing when nothing changed. Never adds an entry.
  static tavro::support::Result<std::optional<DecisionEntry>, DecisionError> upsert(
      std::vector<DecisionEntry>& entries, std::string_view id, std::string_view text);
};

// Debug and log form: ids and time as they are, "<redacted:chat-text>" for the
// text and "<redacted:display-name>" for the author's name.
std::string debug_form(const DecisionEntry& entry);
void PrintTo(const DecisionEntry& entry, std::ostream* os);

}  // namespace qev::core

template <>
struct fmt::formatter<qev::core::DecisionEntry> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::core::DecisionEntry& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::core::debug_form(value), ctx);
  }
};
