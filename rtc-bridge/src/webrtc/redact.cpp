#include "webrtc/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kSdp = "<redacted:sdp>";

// An SDP body runs to the end of the line once one of its lines shows up.
std::string cut_sdp(std::string s) {
  static constexpr std::array<std::string_view, 12> markers{
      "v=0\r", "v=0\n", "a=ice-ufrag", "a=ice-pwd", "a=fingerprint", "a=candidate",
      "m=audio", "m=video", "m=application", "c=IN ", "o=- ", "a=setup"};
  std::size_t cut = std::string::npos;
  for (auto m : markers) cut = std::min(cut, s.find(m));
  if (cut == std::string::npos) return s;
  s.erase(cut);
  s.append(kSdp);
  return s;
}

bool is_ipv6_like(const std::string& token) {
  const auto colons = std::count(token.begin(), token.end(), ':');
  return token.find("::") != std::string::npos || colons >= 5;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Type::member and Type::~Type in our own lines: a run of colons glued to a
// word, without a decimal digit, is a name and not an address.
bool is_scoped_name(const std::string& s, std::size_t pos, const std::string& token) {
  if (std::any_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const std::size_t end = pos + token.size();
  const bool glued_before = pos > 0 && is_word_char(s[pos - 1]);
  const bool glued_after = end < s.size() && is_word_char(s[end]);
  return glued_before || glued_after;
}

}  // namespace

std::string redact_line(std::string_view line) {
  std::string s = cut_sdp(std::string(line));

  static const std::regex candidate(R"(candidate:[^'"\r\n]*)", std::regex::icase);
  s = std::regex_replace(s, candidate, "<redacted:candidate>");

  static const std::regex uri(R"(\b(stuns?|turns?):(//)?[^\s'",;]+)", std::regex::icase);
  s = std::regex_replace(s, uri, "<redacted:url>");

  static const std::regex userinfo(R"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s/@'"]+@[^\s'",;]+)");
  s = std::regex_replace(s, userinfo, "<redacted:url>");

  static const std::regex credential(
      R"(\b(user(name)?|pass(word)?|credential|ufrag|pwd)(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;]+))",
      std::regex::icase);
  s = std::regex_replace(s, credential, "$1$4<redacted:credential>");

  static const std::regex ipv4(R"(\b\d{1,3}(\.\d{1,3}){3}\b)");
  s = std::regex_replace(s, ipv4, "<redacted:address>");

  static const std::regex ipv6(R"([0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){2,}(%[A-Za-z0-9]+)?)");
  std::string out;
  std::size_t pos = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), ipv6); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const std::string token = m.str();
    if (!is_ipv6_like(token)) continue;
    if (is_scoped_name(s, static_cast<std::size_t>(m.position()), token)) continue;
    out.append(s, pos, static_cast<std::size_t>(m.position()) - pos);
    out.append("<redacted:address>");
    pos = static_cast<std::size_t>(m.position() + m.length());
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace rtc_bridge::impl
