/*
 * Holds the rules behind the diagnostics commands: whether system dialogs may open, what a
 * snapshot contributes to a report, and which feedback address is acceptable. The functions open
 * nothing themselves; they return a value, a refusal text or an error for the caller to act on.
 * `feedback_mail_link` parses its URL by hand and relies on `scheme_char` and `encoded` for the
 * character rules.
 */
#include <algorithm>

#include "qev/app/diagnostics/diagnostics.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/core/test_mode.hpp"
#include "qev/log/export.hpp"
#include "qev/log/hermetic.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::diagnostics {

using tavro::support::err;

namespace {

bool counts_as_set(const std::optional<std::string>& value) {
  return tavro::support::switch_is_on(value);
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : (alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Percent-encodes the bytes a URL writer escapes in one component.
std::string encoded(std::string_view text, std::string_view also) {
  // The byte 0xC3 becomes "%C3": the high four bits pick the first digit, the low four the second.
  // A "%" passes through unless `also` names it, so text that is already encoded is not encoded
  // twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Returns the refusal text, or nullopt when allowed. The first variable found on is the one named,
// so with both on the message names the hermetic one.
std::optional<std::string> ensure_system_ui_allowed(const media::EnvSource& env) {
  for (const char* name : {log::kHermeticVariable, core::kNoRealDevices})
    if (counts_as_set(env.lookup(name)))
      return "Systemdialoge und Finder sind in diesem isolierten Prozess gesperrt (" +
             std::string(name) + ").";
  return std::nullopt;
}

// Takes states, sizes and counts rather than content: peers, transfers and unread messages appear
// as numbers, and an error gives its area and class. Fields added here end up in the summary, so
// keep to that level of detail.
nlohmann::json snapshot_summary(const state::AppSnapshot& s) {
  using forms::to_value;
  nlohmann::json errors = nlohmann::json::array();
  for (std::size_t i = 0; i < s.errors.size() && i < log::kExportErrorLimit; ++i)
    errors.push_back(
        {{"area", to_value(s.errors[i].area)}, {"class", to_value(s.errors[i].error_class)}});
  // A missing size or surface is written as null, so both keys are present in every summary.
  nlohmann::json share = {
      {"exclusionVerified", s.share.exclusion_verified},
      {"quality", to_value(s.share.quality)},
      {"size", s.share.size ? to_value(*s.share.size) : nlohmann::json(nullptr)},
      {"state", to_value(s.share.state)},
      {"surface", s.share.surface ? to_value(*s.share.surface) : nlohmann::json(nullptr)},
  };
  // The version is made valid UTF-8 because nlohmann's `dump` throws on invalid bytes by default.
  return {
      {"appVersion", tavro::support::to_valid_utf8(s.app_version)},
      {"cameraGate", to_value(s.media.camera_gate)},
      {"connection", to_value(s.status.connection)},
      {"errors", std::move(errors)},
      {"joinState", to_value(s.join.state)},
      {"nativeCompiled", true},
      {"os", to_value(s.shell.os)},
      {"peerCount", s.roster.size()},
      {"permissions", to_value(s.devices.permissions)},
      {"schemaVersion", 1},
      {"share", std::move(share)},
      {"signaling", to_value(s.signaling.state)},
      {"transferCount", s.transfers.size()},
      {"unreadCount", s.chat.unread},
  };
}

// The policy comes from the snapshot, while stage and frontend are asked from the pill itself.
forms::PillDiagnostics pill_diagnostics(surface::App& app, const state::AppSnapshot& snapshot) {
  auto d = surface::pill::stage(app, snapshot);
  return forms::PillDiagnostics{snapshot.share.surface_policy.pill, std::move(d.stage),
                                std::move(d.frontend)};
}

tavro::support::Result<std::string, std::string> feedback_mail_link(std::string_view url,
                                                                    std::string_view support) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && edge(url.front())) url.remove_prefix(1);
  while (!url.empty() && edge(url.back())) url.remove_suffix(1);
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  // A colon at position 0 means an empty scheme and is as bad as none.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return err(std::string(kBadAddress));
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return err(std::string(kBadAddress));
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
  std::string rest = text.substr(colon + 1);
  std::string fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query is searched for, so in "a#b?c" the "?" belongs to the
  // fragment and there is no query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
    has_query = true;
  }
  const std::string path = encoded(rest, "");
  // The whole path must equal the support address, compared with case, so an added recipient such
  // as "x@y,z@y" is refused.
  if (scheme != "mailto" || path != support) return err(std::string(kOnlyFeedbackMail));
  std::string link = scheme + ":" + path;
  // The flags, not the text, decide: "mailto:x?" keeps its "?" although the query is empty. A
  // query "subject=Hi there" becomes "subject=Hi%20there".
  if (has_query) link += "?" + encoded(query, " \"#<>");
  if (has_fragment) link += "#" + encoded(fragment, " \"<>`");
  return link;
}

std::string_view support_mail() {
  return QEV_SUPPORT_MAIL;
}

// A string at feedback.server in the settings wins over the built-in server; a missing entry or
// another type falls back to it.
std::string feedback_server(const core::Settings& settings) {
  if (auto it = settings.extra.find("feedback");
      it != settings.extra.end() && it->second.is_object()) {
    if (auto server = it->second.find("server"); server != it->second.end() && server->is_string())
      return server->get<std::string>();
  }
  return QEV_FEEDBACK_SERVER;
}

}  // namespace qev::app::diagnostics
