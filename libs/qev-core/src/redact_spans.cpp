#include "redact_spans.hpp"

#include <algorithm>
#include <array>

#include "ascii.hpp"
#include "ip_text.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"

namespace qev::core::impl {

namespace {

// Longest address text worth a look: a bracketed IPv6 address with a port.
constexpr std::size_t kAddressMax = 64;
constexpr std::size_t kSealedMinBody = 16;
constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kIcePassword = "ice-pwd:";
constexpr std::string_view kIceUserFragment = "ice-ufrag:";
constexpr std::array<std::string_view, 4> kIceUrlSchemes = {"turn:", "turns:", "stun:", "stuns:"};
constexpr std::string_view kHomePrefix = "/home/";
constexpr std::string_view kSecretServicePrefix = "/org/freedesktop/secrets/";
// 32 bytes in base64 without its padding.
constexpr std::size_t kKeyChars = 43;
// Hex pairs of a certificate fingerprint: SHA-1 has 20, SHA-256 32.
constexpr std::size_t kFingerprintMinPairs = 16;
constexpr std::size_t kJwtMinPart = 4;

bool is_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_v6_byte(char c) {
  return is_hex(c) || c == ':' || c == '.';
}
bool is_v4_byte(char c) {
  return is_ascii_digit(c) || c == '.';
}
bool is_host_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
}
bool is_base64url(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_';
}

bool is_code_byte(char c) {
  return is_ascii_alnum(c) || c == '-';
}
bool is_path_end_punct(char c) {
  return c == '.' || c == ':' || c == '!' || c == '?' || c == '/';
}
bool is_key_byte(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}
bool is_fingerprint_byte(char c) {
  return is_hex(c) || c == ':';
}
bool is_mail_local_byte(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_path_name_byte(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// "/data/home/" is no home folder.
bool at_path_start(std::string_view t, std::size_t i) {
  return i == 0 || !is_ascii_alnum(t[i - 1]);
}

std::size_t user_name_end(std::string_view t, std::size_t from) {
  while (from < t.size() && is_path_name_byte(t[from])) ++from;
  return from;
}

// Without the punctuation after a path ("…/notes.txt:" or "…/Videos.").
std::size_t without_end_punct(std::string_view t, std::size_t from, std::size_t e) {
  while (e > from && is_path_end_punct(t[e - 1])) --e;
  return e;
}

char closer_of(char opener) {
  switch (opener) {
    case '"':
    case '\'':
    case '`':
      return opener;
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return '\0';
  }
}

// Where the path below a home folder ends in a line. A file's name may hold
// any byte but "/", so nothing after the line's last "/" is known not to be
// one: the path runs from there to the quote or bracket that closes the one
// before "/home/", else to a ": " or " (" (an error's text), else to the end
// of the line. Spaces and punctuation at its end are not its.
std::size_t home_path_end(std::string_view line, std::size_t start, std::size_t below) {
  const std::size_t last_slash = line.rfind('/');
  std::size_t e = line.size();
  const char closer = start > 0 ? closer_of(line[start - 1]) : '\0';
  if (const std::size_t c = closer ? line.rfind(closer) : std::string_view::npos;
      c != std::string_view::npos && c > last_slash) {
    e = c;
  } else {
    for (std::string_view separator : {": ", " ("})
      e = std::min(e, std::min(line.find(separator, last_slash), line.size()));
  }
  while (e > below && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  return without_end_punct(line, below, e);
}

// The 20 symbols of a code in any letter case whose check symbol holds.
bool passes_check(std::string_view symbols) {
  if (symbols.size() != kInviteCodeLength) return false;
  std::array<std::uint8_t, kInviteCodeLength - 1> values{};
  std::size_t last = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::size_t v = kInviteAlphabet.find(ascii_upper(symbols[i]));
    if (v == std::string_view::npos) return false;
    if (i + 1 < symbols.size())
      values[i] = static_cast<std::uint8_t>(v);
    else
      last = v;
  }
  return invite_check_symbol(values) == last;
}

// A code as the join field takes it, in any letter case, bare or in five
// groups joined by "-". Unlike an upper-case one it must carry its check
// symbol, so that ordinary words are not taken for one.
bool is_checked_code(std::string_view run) {
  if (run.size() == kInviteCodeLength) return passes_check(run);
  if (run.size() != kInviteCodeLength + 4) return false;
  std::array<char, kInviteCodeLength> symbols{};
  std::size_t n = 0;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (k % 5 == 4) {
      if (run[k] != '-') return false;
    } else {
      symbols[n++] = run[k];
    }
  }
  return passes_check(std::string_view(symbols.data(), n));
}

class Finder {
 public:
  Finder(std::string_view t, std::vector<RedactSpan>& out) : t_(t), out_(out) {}

  void run() {
    for (std::size_t i = 0; i < t_.size();) i = step(i);
    std::sort(out_.begin(), out_.end(),
              [](const RedactSpan& a, const RedactSpan& b) { return a.begin < b.begin; });
    merge();
  }

 private:
  std::string_view t_;
  std::vector<RedactSpan>& out_;
  // The authority of a URL being looked at: where it ends and its last "@".
  std::size_t authority_end_ = 0;
  std::size_t authority_at_ = std::string_view::npos;
  // The URL authority that in_authority last found, and where to look next.
  std::pair<std::size_t, std::size_t> authority_{0, 0};
  std::size_t next_authority_ = 0;

  bool word_before(std::size_t i) const { return i > 0 && is_ascii_alnum(t_[i - 1]); }
  bool word_at(std::size_t i) const { return i < t_.size() && is_ascii_alnum(t_[i]); }
  void add(std::size_t b, std::size_t e, RedactionKind k) { out_.push_back({b, e, k}); }

  // Looks at position i; returns the next position to look at (always > i).
  std::size_t step(std::size_t i) {
    const char c = t_[i];
    const bool boundary = !word_before(i);
    switch (c) {
      case 'q':
      case 'Q':
        if (boundary && starts_with_ignoring_ascii_case(t_.substr(i), "qev://")) {
          add(i, t_.size(), RedactionKind::InviteCode);
          return t_.size();
        }
        break;
      case 'i':
      case 'I':
        if (boundary) {
          for (std::string_view label : {kIcePassword, kIceUserFragment}) {
            if (starts_with_ignoring_ascii_case(t_.substr(i), label) &&
                t_.size() - i > label.size()) {
              add(i + label.size(), t_.size(), RedactionKind::Credential);
              return t_.size();
            }
          }
        }
        break;
      case 'e':
        if (t_.substr(i).starts_with("eyJ")) {
          if (const std::size_t end = jwt(i)) return end;
        }
        break;
      case '@':
        mail_address(i);
        break;
      case '/':
        if (const std::size_t end = named_path(i)) return end;
        break;
      case ':':
        if (t_.substr(i).starts_with("://")) user_info(i + 3);
        break;
      case 's':
        if (boundary && t_.substr(i).starts_with("s1:")) sealed(i, 3);
        // The same in a URL's query, its colon escaped.
        if (boundary && starts_with_ignoring_ascii_case(t_.substr(i), "s1%3a")) sealed(i, 5);
        [[fallthrough]];
      case 'S':
      case 't':
      case 'T':
        if (boundary) {
          for (std::string_view scheme : kIceUrlSchemes)
            if (starts_with_ignoring_ascii_case(t_.substr(i), scheme)) user_info(i + scheme.size());
        }
        break;
      default:
        break;
    }
    if (t_[i] == '[') bracketed(i);
    // Runs are looked at from their first byte only, which keeps the scan linear.
    if (is_v4_byte(t_[i]) && (i == 0 || !is_v4_byte(t_[i - 1]))) ipv4_run(i);
    if (is_v6_byte(t_[i]) && (i == 0 || !is_v6_byte(t_[i - 1]))) ipv6_run(i);
    if (is_host_byte(t_[i]) && (i == 0 || !is_host_byte(t_[i - 1]))) host_run(i);
    if (is_code_byte(t_[i]) && (i == 0 || !is_code_byte(t_[i - 1]))) code_run(i);
    if (is_key_byte(t_[i]) && (i == 0 || !is_key_byte(t_[i - 1]))) key_run(i);
    if (is_fingerprint_byte(t_[i]) && (i == 0 || !is_fingerprint_byte(t_[i - 1])))
      fingerprint_run(i);
    return i + 1;
  }

  void sealed(std::size_t i, std::size_t tag) {
    std::size_t e = i + tag;
    while (e < t_.size() && is_base64url(t_[e])) ++e;
    if (e - i - tag >= kSealedMinBody) add(i, e, RedactionKind::DisplayName);
  }

  // A JSON web token: three base64url parts joined by ".", header and claims
  // both JSON objects ('{"' begins "eyJ" in base64url). Its end, or 0. A token
  // starts only after a byte that cannot belong to one, so no two scans overlap.
  std::size_t jwt(std::size_t i) {
    if (i > 0 && (is_base64url(t_[i - 1]) || t_[i - 1] == '.')) return 0;
    std::size_t e = i;
    auto part = [&] {
      const std::size_t b = e;
      while (e < t_.size() && is_base64url(t_[e])) ++e;
      return e - b;
    };
    if (part() < kJwtMinPart || e >= t_.size() || t_[e] != '.') return 0;
    ++e;
    if (!t_.substr(e).starts_with("eyJ") || part() < kJwtMinPart || e >= t_.size() || t_[e] != '.')
      return 0;
    ++e;
    part();  // the signature, empty for an unsigned token
    add(i, e, RedactionKind::Credential);
    return e;
  }

  // An e-mail address around the "@" at `at`: a local part and a domain of
  // two labels or more, the last of letters only. The user information of a
  // URL is left to user_info.
  void mail_address(std::size_t at) {
    if (in_authority(at)) return;
    std::size_t b = at;
    while (b > 0 && is_mail_local_byte(t_[b - 1])) --b;
    if (b == at) return;
    std::size_t e = at + 1, labels = 0, last = e, end = e;
    for (;;) {
      const std::size_t label = e;
      while (e < t_.size() && (is_ascii_alnum(t_[e]) || t_[e] == '-')) ++e;
      while (e > label && t_[e - 1] == '-') --e;  // no label ends with "-"
      if (e == label) break;
      ++labels;
      last = label;
      end = e;
      if (e >= t_.size() || t_[e] != '.') break;
      ++e;
    }
    if (labels < 2 || end - last < 2) return;
    for (std::size_t k = last; k < end; ++k)
      if (!is_ascii_letter(t_[k])) return;
    add(b, end, RedactionKind::Address);
  }

  // The user's name in a home folder ("/home/<name>"; the path below it is
  // the line's, see find_home_paths); the item in a Secret Service object
  // path. The end of a finding, or 0.
  std::size_t named_path(std::size_t i) {
    if (!at_path_start(t_, i)) return 0;
    const std::string_view rest = t_.substr(i);
    const bool home = rest.starts_with(kHomePrefix);
    if (!home && !rest.starts_with(kSecretServicePrefix)) return 0;
    const std::size_t from = i + (home ? kHomePrefix.size() : kSecretServicePrefix.size());
    // A home folder's name ends at the next "/"; an object path's item runs
    // to the end of the token.
    std::size_t e = home ? user_name_end(t_, from) : t_.size();
    e = without_end_punct(t_, from, e);
    if (e == from) return 0;
    add(from, e, home ? RedactionKind::DisplayName : RedactionKind::Credential);
    return e;
  }

  // A 32-byte key in base64 or base64url: 43 symbols of one alphabet (the
  // padding "=" is a separator) with upper- and lower-case letters and digits,
  // as random bytes give them; a run that starts with "/" is a path.
  void key_run(std::size_t i) {
    std::size_t e = i;
    bool standard = false, url_safe = false, upper = false, lower = false, digit = false;
    for (; e < t_.size() && is_key_byte(t_[e]); ++e) {
      const char c = t_[e];
      standard = standard || c == '+' || c == '/';
      url_safe = url_safe || c == '-' || c == '_';
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
      digit = digit || is_ascii_digit(c);
    }
    if (e - i != kKeyChars || t_[i] == '/' || (standard && url_safe) || !(upper && lower && digit))
      return;
    add(i, e, RedactionKind::Key);
  }

  // A certificate fingerprint: hex pairs joined by ":".
  void fingerprint_run(std::size_t i) {
    std::size_t e = i;
    while (e < t_.size() && is_fingerprint_byte(t_[e])) ++e;
    while (i < e && t_[i] == ':') ++i;
    while (e > i && t_[e - 1] == ':') --e;
    std::size_t pairs = 0, p = i;
    while (p + 2 <= e && is_hex(t_[p]) && is_hex(t_[p + 1])) {
      ++pairs;
      p += 2;
      if (p + 1 < e && t_[p] == ':')
        ++p;
      else
        break;
    }
    if (p != e || pairs < kFingerprintMinPairs || word_before(i) || word_at(e)) return;
    add(i, e, RedactionKind::Key);
  }

  // Whether `at` lies in the authority of a URL ("scheme://" or an ICE URL's
  // "turn:" up to the path, query or fragment). Asked with rising positions.
  bool in_authority(std::size_t at) {
    while (next_authority_ <= at) {
      std::size_t a = std::string_view::npos;
      for (std::size_t k = next_authority_; k < t_.size() && a == std::string_view::npos; ++k) {
        if (t_.substr(k).starts_with("://"))
          a = k + 3;
        else if (!word_before(k))
          for (std::string_view scheme : kIceUrlSchemes)
            if (starts_with_ignoring_ascii_case(t_.substr(k), scheme)) a = k + scheme.size();
      }
      if (a == std::string_view::npos) {
        authority_ = {t_.size(), t_.size()};
        next_authority_ = std::string_view::npos;
        break;
      }
      std::size_t e = a;
      while (e < t_.size() && t_[e] != '/' && t_[e] != '?' && t_[e] != '#') ++e;
      authority_ = {a, e};
      next_authority_ = std::max(e, a) + 1;
      if (at < e) break;
    }
    return at >= authority_.first && at < authority_.second;
  }

  // The user information of an authority starting at `a`: up to its last "@".
  void user_info(std::size_t a) {
    if (a >= authority_end_) {
      std::size_t e = a;
      authority_at_ = std::string_view::npos;
      while (e < t_.size() && t_[e] != '/' && t_[e] != '?' && t_[e] != '#') {
        if (t_[e] == '@') authority_at_ = e;
        ++e;
      }
      authority_end_ = e;
    }
    if (authority_at_ != std::string_view::npos && authority_at_ > a)
      add(a, authority_at_, RedactionKind::Credential);
  }

  // ":port" after an address ending at `e`, when it is one; else `e`.
  std::size_t with_port(std::size_t e) const {
    if (e >= t_.size() || t_[e] != ':') return e;
    std::size_t p = e + 1;
    unsigned value = 0;
    while (p < t_.size() && is_ascii_digit(t_[p]) && p - e <= 5)
      value = value * 10 + static_cast<unsigned>(t_[p++] - '0');
    if (p == e + 1 || value > 65535 || word_at(p)) return e;
    return p;
  }

  void bracketed(std::size_t i) {
    const std::size_t found = t_.substr(i + 1, kAddressMax).find(']');
    if (found == std::string_view::npos) return;
    const std::size_t close = i + 1 + found;
    const std::string_view inner = t_.substr(i + 1, close - i - 1);
    if (!is_ipv6_text(inner) && !is_ipv4_text(inner)) return;
    add(i, with_port(close + 1), RedactionKind::Address);
  }

  void ipv4_run(std::size_t i) {
    std::size_t b = i, e = i;
    while (e < t_.size() && is_v4_byte(t_[e])) ++e;
    while (b < e && t_[b] == '.') ++b;
    while (e > b && t_[e - 1] == '.') --e;
    if (e - b > kAddressMax || !is_ipv4_text(t_.substr(b, e - b))) return;
    if (word_before(b) || word_at(e)) return;
    add(b, with_port(e), RedactionKind::Address);
  }

  // An IPv6 address inside a run of hex digits, ":" and ".", possibly glued to
  // a word by "." or cut from ":" and "." around it.
  void ipv6_run(std::size_t i) {
    std::size_t re = i;
    while (re < t_.size() && is_v6_byte(t_[re])) ++re;
    const std::string_view run = t_.substr(i, re - i);
    // Two colons at least: one colon is an IPv4 socket address, which
    // ipv4_run finds.
    const std::size_t first_colon = run.find(':');
    if (first_colon == std::string_view::npos ||
        run.find(':', first_colon + 1) == std::string_view::npos)
      return;
    std::array<std::size_t, 4> begins{};
    std::size_t nb = 0;
    begins[nb++] = i;
    std::size_t lead = i;
    while (lead < re && t_[lead] == '.') ++lead;
    begins[nb++] = lead;
    if (lead + 1 < re && t_[lead] == ':' && t_[lead + 1] != ':') begins[nb++] = lead + 1;
    if (const auto dot = run.rfind('.', first_colon); dot != std::string_view::npos)
      begins[nb++] = i + dot + 1;
    std::array<std::size_t, 4> ends{};
    std::size_t ne = 0;
    ends[ne++] = re;
    std::size_t trail = re;
    while (trail > i && t_[trail - 1] == '.') --trail;
    ends[ne++] = trail;
    if (trail >= i + 2 && t_[trail - 1] == ':' && t_[trail - 2] != ':') ends[ne++] = trail - 1;
    if (const auto dot = run.find('.', run.rfind(':')); dot != std::string_view::npos)
      ends[ne++] = i + dot;
    for (std::size_t x = 0; x < nb; ++x) {
      for (std::size_t y = 0; y < ne; ++y) {
        const std::size_t b = begins[x], e = ends[y];
        if (e <= b || e - b > kAddressMax || word_before(b)) continue;
        if (word_at(e)) continue;
        const std::string_view cand = t_.substr(b, e - b);
        if (std::count(cand.begin(), cand.end(), ':') < 2 || !is_ip_address(cand)) continue;
        add(b, e, RedactionKind::Address);
        return;
      }
    }
  }

  // An mDNS host name: a run of host bytes ending in ".local".
  void host_run(std::size_t i) {
    std::size_t e = i;
    while (e < t_.size() && is_host_byte(t_[e])) ++e;
    while (e > i && t_[e - 1] == '.') --e;
    if (e - i <= kLocalSuffix.size()) return;
    if (!equals_ignoring_ascii_case(t_.substr(e - kLocalSuffix.size(), kLocalSuffix.size()),
                                    kLocalSuffix))
      return;
    add(i, e, RedactionKind::Address);
  }

  // An invite code inside a run of letters, digits and "-", without the
  // dashes around it.
  void code_run(std::size_t i) {
    std::size_t b = i, e = i;
    while (e < t_.size() && is_code_byte(t_[e])) ++e;
    while (b < e && t_[b] == '-') ++b;
    while (e > b && t_[e - 1] == '-') --e;
    const std::string_view run = t_.substr(b, e - b);
    if (e > b && (looks_like_invite_code(run) || is_checked_code(run)))
      add(b, e, RedactionKind::InviteCode);
  }

  void merge() {
    std::size_t w = 0;
    for (std::size_t r = 0; r < out_.size(); ++r) {
      if (w > 0 && out_[r].begin < out_[w - 1].end) {
        out_[w - 1].end = std::max(out_[w - 1].end, out_[r].end);
      } else {
        out_[w++] = out_[r];
      }
    }
    out_.resize(w);
  }
};

}  // namespace

bool looks_like_invite_code(std::string_view run) {
  if (run.size() == kInviteCodeLength) {
    for (char c : run)
      if (kInviteAlphabet.find(c) == std::string_view::npos) return false;
    return true;
  }
  return InviteCode::looks_grouped(run);
}

void find_redact_spans(std::string_view token, std::vector<RedactSpan>& out) {
  out.clear();
  Finder(token, out).run();
}

namespace {

// The ASCII separators of the token scanner.
bool is_ascii_separator(char c) {
  return std::string_view(" \t\n\v\f\r\"'(),;<=>{}|").find(c) != std::string_view::npos;
}

bool is_ascii_punct(char c) {
  return c > ' ' && c < 0x7f && !is_ascii_alnum(c) && !is_ascii_separator(c);
}

// Whether a code stands apart: only punctuation between it and the start or
// end of the line or a separator ("[K7PQ … HD66]." does, "turn:user…" or
// "x:k7pq" would be part of another thing). Once the code is a marker, that
// punctuation is a token of its own, which must stay as it is: with two
// colons it could be an address ("::").
bool stands_apart(std::string_view line, std::size_t b, std::size_t e) {
  std::size_t colons = 0;
  for (; b > 0 && is_ascii_punct(line[b - 1]); --b) colons += line[b - 1] == ':';
  if (colons > 1) return false;
  colons = 0;
  for (; e < line.size() && is_ascii_punct(line[e]); ++e) colons += line[e] == ':';
  if (colons > 1) return false;
  return (b == 0 || is_ascii_separator(line[b - 1])) &&
         (e == line.size() || is_ascii_separator(line[e]));
}

}  // namespace

void find_home_paths(std::string_view line, std::vector<RedactSpan>& out) {
  out.clear();
  for (std::size_t at = line.find(kHomePrefix); at != std::string_view::npos;
       at = line.find(kHomePrefix, at + 1)) {
    if (!at_path_start(line, at)) continue;
    const std::size_t from = at + kHomePrefix.size();
    const std::size_t e = user_name_end(line, from);
    // "/home/anna/ now": the folder alone, left to the token's rule.
    if (e == from || e + 1 >= line.size() || line[e] != '/' || line[e + 1] == ' ' ||
        line[e + 1] == '\t')
      continue;
    const std::size_t end = home_path_end(line, at, e + 1);
    if (end == e + 1) continue;
    out.push_back({from, e, RedactionKind::DisplayName});
    out.push_back({e + 1, end, RedactionKind::FileName});
    at = end - 1;
  }
}

void find_spaced_codes(std::string_view line, std::vector<RedactSpan>& out) {
  out.clear();
  constexpr std::size_t kGroups = kInviteCodeLength / 4;
  std::array<std::size_t, kGroups> starts{};  // of the groups in a row so far, oldest first
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_ascii_alnum(line[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < line.size() && is_ascii_alnum(line[e])) ++e;
    if (e - i != 4) {
      count = 0;
    } else {
      // A group continues the row only after exactly one space.
      if (count > 0 && !(i == starts[count - 1] + 5 && line[i - 1] == ' ')) count = 0;
      if (count == kGroups) {
        std::copy(starts.begin() + 1, starts.end(), starts.begin());
        --count;
      }
      starts[count++] = i;
      if (count == kGroups && stands_apart(line, starts[0], e)) {
        std::array<char, kInviteCodeLength> symbols{};
        for (std::size_t g = 0; g < kGroups; ++g)
          std::copy_n(line.data() + starts[g], 4, symbols.data() + 4 * g);
        if (passes_check(std::string_view(symbols.data(), symbols.size()))) {
          out.push_back({starts[0], e, RedactionKind::InviteCode});
          count = 0;
        }
      }
    }
    i = e;
  }
}

}  // namespace qev::core::impl
