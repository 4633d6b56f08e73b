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
constexpr std::array<std::string_view, 4> kIceUrlSchemes = {"turn:", "turns:", "stun:", "stuns:"};

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_v6_byte(char c) { return is_hex(c) || c == ':' || c == '.'; }
bool is_v4_byte(char c) { return is_ascii_digit(c) || c == '.'; }
bool is_host_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }
bool is_base64url(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool is_code_byte(char c) { return is_ascii_alnum(c) || c == '-'; }

class Finder {
 public:
  Finder(std::string_view t, std::vector<RedactSpan>& out) : t_(t), out_(out) {}

  void run() {
    for (std::size_t i = 0; i < t_.size();) i = step(i);
    std::sort(out_.begin(), out_.end(), [](const RedactSpan& a, const RedactSpan& b) { return a.begin < b.begin; });
    merge();
  }

 private:
  std::string_view t_;
  std::vector<RedactSpan>& out_;
  // The authority of a URL being looked at: where it ends and its last "@".
  std::size_t authority_end_ = 0;
  std::size_t authority_at_ = std::string_view::npos;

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
        if (boundary && starts_with_ignoring_ascii_case(t_.substr(i), kIcePassword) &&
            t_.size() - i > kIcePassword.size()) {
          add(i + kIcePassword.size(), t_.size(), RedactionKind::Credential);
          return t_.size();
        }
        break;
      case ':':
        if (t_.substr(i).starts_with("://")) user_info(i + 3);
        break;
      case 's':
        if (boundary && t_.substr(i).starts_with("s1:")) sealed(i);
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
    return i + 1;
  }

  void sealed(std::size_t i) {
    std::size_t e = i + 3;
    while (e < t_.size() && is_base64url(t_[e])) ++e;
    if (e - i - 3 >= kSealedMinBody) add(i, e, RedactionKind::DisplayName);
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
    if (authority_at_ != std::string_view::npos && authority_at_ > a) add(a, authority_at_, RedactionKind::Credential);
  }

  // ":port" after an address ending at `e`, when it is one; else `e`.
  std::size_t with_port(std::size_t e) const {
    if (e >= t_.size() || t_[e] != ':') return e;
    std::size_t p = e + 1;
    unsigned value = 0;
    while (p < t_.size() && is_ascii_digit(t_[p]) && p - e <= 5) value = value * 10 + static_cast<unsigned>(t_[p++] - '0');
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
    if (first_colon == std::string_view::npos || run.find(':', first_colon + 1) == std::string_view::npos) return;
    std::array<std::size_t, 4> begins{};
    std::size_t nb = 0;
    begins[nb++] = i;
    std::size_t lead = i;
    while (lead < re && t_[lead] == '.') ++lead;
    begins[nb++] = lead;
    if (lead + 1 < re && t_[lead] == ':' && t_[lead + 1] != ':') begins[nb++] = lead + 1;
    if (const auto dot = run.rfind('.', first_colon); dot != std::string_view::npos) begins[nb++] = i + dot + 1;
    std::array<std::size_t, 4> ends{};
    std::size_t ne = 0;
    ends[ne++] = re;
    std::size_t trail = re;
    while (trail > i && t_[trail - 1] == '.') --trail;
    ends[ne++] = trail;
    if (trail >= i + 2 && t_[trail - 1] == ':' && t_[trail - 2] != ':') ends[ne++] = trail - 1;
    if (const auto dot = run.find('.', run.rfind(':')); dot != std::string_view::npos) ends[ne++] = i + dot;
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
    if (!equals_ignoring_ascii_case(t_.substr(e - kLocalSuffix.size(), kLocalSuffix.size()), kLocalSuffix)) return;
    add(i, e, RedactionKind::Address);
  }

  // An invite code inside a run of letters, digits and "-", without the
  // dashes around it.
  void code_run(std::size_t i) {
    std::size_t b = i, e = i;
    while (e < t_.size() && is_code_byte(t_[e])) ++e;
    while (b < e && t_[b] == '-') ++b;
    while (e > b && t_[e - 1] == '-') --e;
    if (e > b && looks_like_invite_code(t_.substr(b, e - b))) add(b, e, RedactionKind::InviteCode);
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

}  // namespace qev::core::impl
