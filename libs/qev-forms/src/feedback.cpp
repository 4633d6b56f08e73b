/*
 * Checks and tidies the parts of a feedback report, then writes the report as JSON.
 * FeedbackReport::build refuses bad input with an error text and turns blank optional parts into
 * absent ones; to_json later leaves those keys out.
 */
#include "qev/forms/feedback.hpp"

#include "tavro/support/json_writer.hpp"
#include "tavro/support/text.hpp"

namespace qev::forms {

namespace {

// Absent and blank text both come back as nullopt, so callers test for one case only. The result
// is a copy that does not depend on the caller's view.
std::optional<std::string> trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = tavro::support::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

tavro::support::Result<FeedbackReport, std::string> FeedbackReport::build(
    std::string_view version, std::string_view kind, std::string_view message,
    std::optional<std::string_view> email, std::optional<std::string_view> system,
    std::optional<std::string_view> logs) {
  // The match is exact and case-sensitive, so "Bug" is refused. The kind is tested before the
  // message, so it is the error reported when both are wrong.
  if (kind != "bug" && kind != "idea" && kind != "other")
    return tavro::support::err("unknown feedback kind: " + std::string(kind));
  auto text = trimmed(message);
  if (!text) return tavro::support::err(std::string("feedback message is empty"));
  FeedbackReport report;
  report.app = "qev";
  report.version = version;
  report.kind = kind;
  report.message = std::move(*text);
  report.email = trimmed(email);
  report.system = trimmed(system);
  // Logs are kept untrimmed: logs of three spaces stay, while an email of three spaces becomes
  // absent.
  if (logs && !logs->empty()) report.logs = std::string(*logs);
  return report;
}

std::string to_json(const FeedbackReport& report) {
  tavro::support::JsonWriter w(256 + (report.logs ? report.logs->size() : 0));
  w.begin_object();
  // Each text is passed through to_valid_utf8 first, as this function returns a plain string and
  // has no way to report an encoding error.
  w.key("app").string(tavro::support::to_valid_utf8(report.app));
  w.key("version").string(tavro::support::to_valid_utf8(report.version));
  w.key("kind").string(tavro::support::to_valid_utf8(report.kind));
  w.key("message").string(tavro::support::to_valid_utf8(report.message));
  if (report.email) w.key("email").string(tavro::support::to_valid_utf8(*report.email));
  if (report.system) w.key("system").string(tavro::support::to_valid_utf8(*report.system));
  if (report.logs) w.key("logs").string(tavro::support::to_valid_utf8(*report.logs));
  w.end_object();
  return w.take();
}

}  // namespace qev::forms
