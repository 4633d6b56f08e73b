#pragma once
// The feedback report that the feedback form posts: built only through
// FeedbackReport::build, so every report that exists keeps its invariants.
#include <optional>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::forms {

struct FeedbackReport {
  std::string app;                    // "qev"
  std::string version;                // the program's version
  std::string kind;                   // "bug", "idea" or "other"
  std::string message;                // trimmed, never empty
  std::optional<std::string> email;   // trimmed, never empty
  std::optional<std::string> system;  // trimmed, never empty
  std::optional<std::string> logs;    // unchanged, never empty

  // Refuses another kind ("unknown feedback kind: " and the kind as given) and
  // a message that is empty after trimming White_Space ("feedback message is
  // empty"); drops an e-mail or system text that trims to nothing and an
  // empty log text.
  static tavro::support::Result<FeedbackReport, std::string> build(
      std::string_view version, std::string_view kind, std::string_view message,
      std::optional<std::string_view> email, std::optional<std::string_view> system,
      std::optional<std::string_view> logs);
};

// The request body: compact JSON, keys in field order, absent fields left out.
// Cannot fail: bytes that are not UTF-8 are written as U+FFFD.
std::string to_json(const FeedbackReport& report);

}  // namespace qev::forms
