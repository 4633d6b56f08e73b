#include "qev/core/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ascii.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"
#include "redact_spans.hpp"
#include "tavro/support/enum_names.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using impl::ascii_lower;
using impl::equals_ignoring_ascii_case;
using impl::is_ascii_alnum;
using impl::is_ascii_letter;
using impl::starts_with_ignoring_ascii_case;

// In the order of RedactionKind.
constexpr tavro::support::EnumNames<RedactionKind, 9> kKindNames{
    {"sdp", "ice-candidate", "address", "display-name", "chat-text", "file-name", "invite-code",
     "key", "credential"}};
constexpr tavro::support::EnumNames<RedactionKind, 9> kMarkers{
    {"<redacted:sdp>", "<redacted:ice-candidate>", "<redacted:address>", "<redacted:display-name>",
     "<redacted:chat-text>", "<redacted:file-name>", "<redacted:invite-code>", "<redacted:key>",
     "<redacted:credential>"}};

constexpr std::string_view marker_of(RedactionKind kind) {
  return kMarkers.text(kind, "<redacted>");
}

constexpr std::string_view kInviteMarker = "<redacted:invite-code>";
constexpr std::string_view kAddressMarker = "<redacted:address>";

// Byte classes of the token scanner.
enum : std::uint8_t { kTokenByte = 0, kSeparatorByte = 1, kMaybeSpaceLead = 2 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("\t\n\v\f\r \"'(),;<=>{}|"))
    t[static_cast<unsigned char>(c)] = kSeparatorByte;
  // Lead bytes of the multi-byte White_Space characters.
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = kMaybeSpaceLead;
  return t;
}
constexpr auto kClasses = make_classes();

// Length of the White_Space character at `i` (0 when there is none).
std::size_t white_space_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  switch (b(i)) {
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(i + 1) == 0x9A && b(i + 2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (b(i + 1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const auto c = b(i + 2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(i + 1) == 0x81 && b(i + 2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                              // U+3000
      return left >= 3 && b(i + 1) == 0x80 && b(i + 2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the separator at `i` (0 when the byte belongs to a token).
std::size_t separator_length(std::string_view s, std::size_t i) {
  switch (kClasses[static_cast<unsigned char>(s[i])]) {
    case kSeparatorByte:
      return 1;
    case kMaybeSpaceLead:
      return white_space_length(s, i);
    default:
      return 0;
  }
}

constexpr std::size_t kWebMarkerMax = 64;
struct WebMarker {
  std::array<char, kWebMarkerMax> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// The web invite host followed by "/call#", in lower case.
WebMarker make_web_marker() {
  WebMarker m;
  for (char c : kWebInviteHost) m.bytes[m.size++] = ascii_lower(c);
  for (char c : std::string_view("/call#")) m.bytes[m.size++] = c;
  return m;
}
static_assert(kWebInviteHost.size() + 6 <= kWebMarkerMax);

bool contains_ignoring_case(std::string_view s, std::string_view lower_needle) {
  if (s.size() < lower_needle.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= s.size(); ++i)
    if (ascii_lower(s[i]) == lower_needle[0] &&
        starts_with_ignoring_ascii_case(s.substr(i), lower_needle))
      return true;
  return false;
}

bool is_sealed_text_token(std::string_view t) {
  if (t.size() < 19 || t.substr(0, 3) != "s1:") return false;
  for (char c : t.substr(3))
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_trailing_punct(char c) {
  return c == '!' || c == '.' || c == ':' || c == '?';
}

// Returns true when a replacement was written.
bool write_replacement(std::string& out, std::string_view token) {
  if (auto r = redact_token(token)) {
    out.append(*r);
    return true;
  }
  return false;
}

// The text between two findings is scrubbed again as a token of its own, as a
// second pass would see it between markers. Real text settles in a round or
// two; made-up chains of findings that each uncover the next are cut after a
// few rounds by masking the rest whole, which keeps the scan linear and a
// second pass a no-op.
constexpr std::size_t kMaxTokenRounds = 3;

void write_token(std::string& out, std::string_view token, std::size_t round = 0) {
  if (write_replacement(out, token)) return;
  std::size_t cut = token.size();
  while (cut > 0 && is_trailing_punct(token[cut - 1])) --cut;
  if (cut > 0 && cut < token.size()) {
    if (write_replacement(out, token.substr(0, cut))) {
      write_token(out, token.substr(cut), round + 1);  // "::" is an address of its own
      return;
    }
  }
  // Invite codes are among the findings, so a token without any is final.
  thread_local std::array<std::vector<impl::RedactSpan>, kMaxTokenRounds + 3> spans_of_round;
  auto& spans = spans_of_round[std::min<std::size_t>(round, kMaxTokenRounds + 2)];
  impl::find_redact_spans(token, spans);
  if (spans.empty()) {
    out.append(token);
    return;
  }
  if (round >= kMaxTokenRounds) {
    out.append(marker_of(spans.front().kind));
    return;
  }
  std::size_t at = 0;
  for (const auto& span : spans) {
    if (span.begin > at) write_token(out, token.substr(at, span.begin - at), round + 1);
    out.append(marker_of(span.kind));
    at = span.end;
  }
  if (at < token.size()) write_token(out, token.substr(at), round + 1);
}

// Query parameters whose value is replaced, and by which kind.
struct SecretParameter {
  std::string_view name;  // lower case
  RedactionKind kind;
};
constexpr std::array<SecretParameter, 20> kSecretParameters{{
    {"user", RedactionKind::Credential},         {"username", RedactionKind::Credential},
    {"password", RedactionKind::Credential},     {"pass", RedactionKind::Credential},
    {"pwd", RedactionKind::Credential},          {"credential", RedactionKind::Credential},
    {"credentials", RedactionKind::Credential},  {"key", RedactionKind::Credential},
    {"apikey", RedactionKind::Credential},       {"api_key", RedactionKind::Credential},
    {"secret", RedactionKind::Credential},       {"token", RedactionKind::Credential},
    {"access_token", RedactionKind::Credential}, {"auth", RedactionKind::Credential},
    {"resume", RedactionKind::Credential},       {"resumetoken", RedactionKind::Credential},
    {"resume_token", RedactionKind::Credential}, {"name", RedactionKind::DisplayName},
    {"displayname", RedactionKind::DisplayName}, {"display_name", RedactionKind::DisplayName},
}};

// What a token announces about the next one: the value of a query parameter
// ("?key=", "&displayName=") or of a resume token's label ("x-qev-resume-token:",
// "resumeToken" in JSON).
struct Announced {
  std::optional<RedactionKind> kind;
  bool label = false;  // a label: spaces, quotes and a colon may come between
};

// Whether `token` ends in `label` (lower case), letters in any case, with
// any "-" or "_" among them ("resume_token", "x-qev-resume-token").
bool ends_with_label(std::string_view token, std::string_view label) {
  std::size_t matched = 0;
  for (std::size_t k = token.size(); k > 0 && matched < label.size(); --k) {
    const char c = ascii_lower(token[k - 1]);
    if (c == '-' || c == '_') continue;
    if (c != label[label.size() - 1 - matched]) return false;
    ++matched;
  }
  return matched == label.size();
}

Announced announced_by(std::string_view token) {
  const auto mark = token.find_last_of("?&");
  if (mark != std::string_view::npos) {
    const std::string_view name = token.substr(mark + 1);
    for (const auto& p : kSecretParameters)
      if (equals_ignoring_ascii_case(name, p.name)) return {p.kind, false};
  }
  while (!token.empty() && token.back() == ':') token.remove_suffix(1);
  // A resume token's label, and an ICE user fragment's as a candidate
  // ("… typ host ufrag F7gI") or its JSON form ("usernameFragment") writes it.
  for (std::string_view label : {"resumetoken", "ufrag", "usernamefragment"})
    if (ends_with_label(token, label)) return {RedactionKind::Credential, true};
  return {};
}

// Scans tokens; the value a token announced is replaced up to an "&" or "#".
void write_tokens(std::string& out, std::string_view content) {
  Announced pending;
  std::size_t gap = 0;  // separators since the announcing token
  std::size_t i = 0;
  while (i < content.size()) {
    if (const std::size_t sep = separator_length(content, i)) {
      if (pending.kind) {
        const char c = content[i];
        const bool keeps =
            pending.label ? sep == 1 && gap < 4 && (c == ' ' || c == '"' || c == '\'' || c == '=')
                          : gap == 0 && c == '=';
        if (keeps)
          ++gap;
        else
          pending = {};
      }
      out.append(content.substr(i, sep));
      i += sep;
      continue;
    }
    std::size_t end = i + 1;
    while (end < content.size() && separator_length(content, end) == 0) ++end;
    std::string_view token = content.substr(i, end - i);
    i = end;
    // What the token announces is judged whole, before its value is cut: a
    // value that is itself a label ("…  [x-qev-resume-token:") still announces.
    const Announced next = announced_by(token);
    if (pending.kind && gap > 0) {
      if (pending.label) {  // the colon between a JSON member's name and value
        const std::size_t colons = std::min(token.find_first_not_of(':'), token.size());
        out.append(token.substr(0, colons));
        token.remove_prefix(colons);
        if (token.empty()) continue;
      }
      const std::size_t cut = std::min(token.find_first_of("&#"), token.size());
      if (cut > 0) {
        out.append(marker_of(*pending.kind));
        token.remove_prefix(cut);
      }
    }
    pending = next;
    gap = 0;
    if (!token.empty()) write_token(out, token);
  }
}

// The paths below home folders are masked whole, spaces included; the text
// around them is scanned as tokens.
void write_lines_tokens(std::string& out, std::string_view content) {
  thread_local std::vector<impl::RedactSpan> paths;
  impl::find_home_paths(content, paths);
  std::size_t at = 0;
  for (const auto& span : paths) {
    write_tokens(out, content.substr(at, span.begin - at));
    out.append(marker_of(span.kind));
    at = span.end;
  }
  write_tokens(out, content.substr(at));
}

// Codes written with spaces are looked for in what the token scan left, so
// that a second pass sees what the first one saw.
void write_scanned(std::string& out, std::string_view content) {
  const std::size_t from = out.size();
  write_lines_tokens(out, content);
  thread_local std::vector<impl::RedactSpan> codes;
  impl::find_spaced_codes(std::string_view(out).substr(from), codes);
  if (codes.empty()) return;
  const std::string scanned = out.substr(from);
  out.resize(from);
  std::size_t at = 0;
  for (const auto& span : codes) {
    out.append(scanned, at, span.begin - at);
    out.append(kInviteMarker);
    at = span.end;
  }
  out.append(scanned, at);
}

// Where a line's trimmed content `t` ends in "v=0" after other text, the
// offset of that "v=0" in `content`; npos otherwise.
std::size_t sdp_start_after_text(std::string_view content, std::string_view t) {
  if (t.size() < 4 || !t.ends_with("v=0") || is_ascii_alnum(t[t.size() - 4]))
    return std::string_view::npos;
  return static_cast<std::size_t>(t.data() - content.data()) + t.size() - 3;
}

}  // namespace

std::string_view text(RedactionKind kind) {
  return marker_of(kind);
}

std::string_view redaction_kind_name(RedactionKind kind) {
  return kKindNames.text(kind, "unknown");
}

std::optional<RedactionKind> parse_redaction_kind(std::string_view name) {
  return kKindNames.parse(name);
}

std::optional<std::string> redact_token(std::string_view token) {
  static const WebMarker web_marker = make_web_marker();
  if (token.empty()) return std::nullopt;
  if (starts_with_ignoring_ascii_case(token, "qev://") ||
      contains_ignoring_case(token, web_marker.view()))
    return std::string(kInviteMarker);
  if (is_sealed_text_token(token)) return std::string(marker_of(RedactionKind::DisplayName));
  // An address holds at least a "." or a ":".
  if (token.find_first_of(".:") == std::string_view::npos) return std::nullopt;
  if (is_ip_address(token)) return std::string(kAddressMarker);
  const auto colon = token.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const auto letters = token.substr(0, colon);
    bool all_letters = true;
    for (char c : letters) all_letters = all_letters && is_ascii_letter(c);
    if (all_letters && is_ip_address(token.substr(colon + 1))) {
      std::string r(letters);
      r.push_back(':');
      r.append(kAddressMarker);
      return r;
    }
  }
  return std::nullopt;
}

std::string redact_url_user_info(std::string_view url) {
  // After "scheme://", or after "scheme:" for the stun:/turn: forms.
  std::size_t start = 0;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (const auto colon = url.find(':'); colon != std::string_view::npos) {
    const auto scheme = url.substr(0, colon);
    if (!scheme.empty() && std::all_of(scheme.begin(), scheme.end(), is_ascii_letter))
      start = colon + 1;
  }
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(marker_of(RedactionKind::Credential));
  out.append(url.substr(start + at));
  return out;
}

std::string redact_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool in_sdp = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t content_end = line_end;
    if (nl != std::string_view::npos) {
      content_end = nl;
      if (content_end > pos && text[content_end - 1] == '\r') --content_end;
    }
    const std::string_view content = text.substr(pos, content_end - pos);
    const std::string_view ending = text.substr(content_end, line_end - content_end);
    pos = line_end;

    const std::string_view t = tavro::support::trim_white_space(content);
    if (t.size() >= 2 && t[0] >= 'a' && t[0] <= 'z' && t[1] == '=') {
      if (in_sdp) continue;  // the rest of an SDP block is dropped with its ending
      if (t == "v=0") {
        out.append(marker_of(RedactionKind::Sdp));
        out.append(ending);
        in_sdp = true;
        continue;
      }
    }
    in_sdp = false;
    if (t.starts_with("candidate:") || t.starts_with("a=candidate:")) {
      out.append(marker_of(RedactionKind::IceCandidate));
    } else if (const std::size_t v = sdp_start_after_text(content, t);
               v != std::string_view::npos) {
      // "set remote description: v=0" with the body on the following lines
      write_scanned(out, content.substr(0, v));
      out.append(marker_of(RedactionKind::Sdp));
      out.append(content.substr(v + 3));
      in_sdp = true;
    } else {
      write_scanned(out, content);
    }
    out.append(ending);
  }
  return out;
}

}  // namespace qev::core
