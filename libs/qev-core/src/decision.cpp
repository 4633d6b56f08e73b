/*
 * Validates decision ids, author names and texts, and builds or edits entries from the results.
 * Ids must pass a strict token rule, while names and texts may hold white space but no other
 * control characters. Texts are checked as views and copied into strings only once accepted.
 * Diagnostic output replaces the text and the author's name with redaction markers.
 */
#include "qev/core/decision.hpp"

#include <ostream>

#include <fmt/format.h>

#include "qev/core/redact.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using tavro::support::err;

bool is_refused_in_token(char32_t cp) {
  return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || tavro::support::is_white_space(cp);
}

// Controls other than the white-space ones (U+0009..U+000D, U+0085).
bool is_refused_control(char32_t cp) {
  const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85;
  return control && !white;
}

// The size limit counts bytes, not characters. The loop has no step of its own: next_code_point
// moves pos forward, and a missing code point refuses the whole token.
bool token_ok(std::string_view token) {
  if (token.empty() || token.size() > kMaxDecisionToken) return false;
  for (std::size_t pos = 0; pos < token.size();) {
    const auto cp = tavro::support::next_code_point(token, pos);
    if (!cp || is_refused_in_token(*cp)) return false;
  }
  return true;
}

bool free_of_refused_controls(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = tavro::support::next_code_point(text, pos);
    if (!cp || is_refused_control(*cp)) return false;
  }
  return true;
}

// Length and control checks; the trimmed text (possibly empty).
tavro::support::Result<std::string_view, DecisionError> body_without_empty_test(
    std::string_view text) {
  // The length is measured before trimming, so surrounding blanks count towards the limit. The
  // returned view points into the caller's text and is valid only as long as that is.
  if (text.size() > kMaxDecisionText) return err(DecisionError::TextTooLong);
  if (!free_of_refused_controls(text)) return err(DecisionError::ControlCharacter);
  return tavro::support::trim_white_space(text);
}

// Blank text is an error here, whereas upsert calls the inner check directly and treats it as no
// change.
tavro::support::Result<std::string_view, DecisionError> body(std::string_view text) {
  auto trimmed = body_without_empty_test(text);
  if (trimmed && trimmed->empty()) return err(DecisionError::EmptyText);
  return trimmed;
}

}  // namespace

std::string_view text(DecisionError e) {
  switch (e) {
    case DecisionError::EmptyText: return "decision text is empty";
    case DecisionError::TextTooLong: return "decision text is longer than 4096 bytes";
    case DecisionError::ControlCharacter: return "decision text holds a control character";
    case DecisionError::InvalidToken: return "decision id or author id is invalid";
    case DecisionError::InvalidName: return "decision author name is invalid";
    case DecisionError::ListFull: return "decision list is full";
  }
  return "decision is invalid";
}

tavro::support::Result<std::pair<std::string, std::string>, DecisionError>
DecisionEntry::check_text(std::string_view id, std::string_view text) {
  // The id is judged first, so a bad id is reported even when the text is bad too.
  if (!token_ok(id)) return err(DecisionError::InvalidToken);
  auto trimmed = body(text);
  if (!trimmed) return err(trimmed.error());
  return std::pair{std::string(id), std::string(*trimmed)};
}

// checked_id is copied without a test, so it should be the id that check_text returned. The author
// name may be empty and is kept untrimmed.
tavro::support::Result<DecisionEntry, DecisionError> DecisionEntry::make(
    std::string_view checked_id, std::string_view text, std::string_view author_id,
    std::string_view author_name, std::uint64_t kept_at_ms) {
  if (!token_ok(author_id)) return err(DecisionError::InvalidToken);
  if (author_name.size() > kMaxDecisionName || !free_of_refused_controls(author_name))
    return err(DecisionError::InvalidName);
  auto trimmed = body(text);
  if (!trimmed) return err(trimmed.error());
  return DecisionEntry{std::string(checked_id), std::string(*trimmed), std::string(author_id),
                       std::string(author_name), kept_at_ms};
}

tavro::support::Result<std::optional<DecisionEntry>, DecisionError> DecisionList::upsert(
    std::vector<DecisionEntry>& entries, std::string_view id, std::string_view text) {
  if (entries.size() > kMaxDecisions) return err(DecisionError::ListFull);
  if (!token_ok(id)) return err(DecisionError::InvalidToken);
  auto trimmed = body_without_empty_test(text);
  if (!trimmed) return err(trimmed.error());
  // Success with an empty optional means that nothing was changed, either for blank text or,
  // below, for an id that no entry has.
  if (trimmed->empty() || entries.empty()) return std::optional<DecisionEntry>{};
  for (auto& entry : entries) {
    if (entry.id != id) continue;
    // Only the text of the first matching entry is replaced; its author and time stay. The caller
    // gets a copy of the updated entry.
    entry.text = std::string(*trimmed);
    return std::optional<DecisionEntry>{entry};
  }
  return std::optional<DecisionEntry>{};
}

// Passing the RedactionKind values instead of the fields makes the formatter write markers; both
// ids and the time appear as they are.
std::string debug_form(const DecisionEntry& entry) {
  return fmt::format(
      "DecisionEntry {{ id: {}, text: {}, author_id: {}, author_name: {}, kept_at_ms: {} }}",
      entry.id, RedactionKind::ChatText, entry.author_id, RedactionKind::DisplayName,
      entry.kept_at_ms);
}

void PrintTo(const DecisionEntry& entry, std::ostream* os) { *os << debug_form(entry); }

}  // namespace qev::core
