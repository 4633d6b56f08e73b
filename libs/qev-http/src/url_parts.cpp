/*
 * Splits and joins URLs with libcurl's parser and puts numeric IPv4 hosts into one plain form.
 * split_url reads the pieces from a parsed handle through part and passes the host to
 * numeric_ipv4, so that spellings of one address compare alike. resolve_reference uses the same
 * parser to turn a Location value into a full URL.
 */
#include "url_parts.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qev::http::impl {

using tavro::support::err;

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Copies the text and gives libcurl's buffer back with curl_free. A missing piece gives nullopt,
// which stays distinct from one that is present but empty.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Schemes libcurl cannot handle still parse, so a successful result does not mean that the scheme
// is allowed.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

// Returns the address with its first byte on top, or nullopt when the host is to be taken as a
// name. "0x7f.1" gives the parts 127 and 1: 127 is shifted left by 24, 1 fills the low 24 bits,
// and the result is 0x7f000001.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    const auto dot = host.find('.');
    std::string_view digits = host.substr(0, dot);
    int base = 10;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
      if (digits.empty()) digits = "0";  // "0x" alone is zero to the resolver
    } else if (digits.size() >= 2 && digits[0] == '0') {
      // A lone "0" stays decimal. "0177" is read as octal 127, while "08" fails in from_chars and
      // so counts as a name.
      base = 8;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // Overflow and leftover characters, as in "1a", both reject the whole host.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    parts[count++] = v;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::uint32_t out = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    out |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  // The last part covers the bytes the others leave: up to 255 with four parts, 65535 with three,
  // 16777215 with two.
  const std::uint64_t last_max =
      count == 1 ? 0xffffffffu : (std::uint64_t{1} << (8 * (5 - count))) - 1;
  if (parts[count - 1] > last_max) return std::nullopt;
  return out | static_cast<std::uint32_t>(parts[count - 1]);
}

tavro::support::Result<UrlParts, std::string> split_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return err(std::string("out of memory"));
  const std::string text(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags); rc != CURLUE_OK)
    return err(std::string(curl_url_strerror(rc)));
  UrlParts p;
  p.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return err(std::string("empty host"));
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    p.host = host->substr(1, host->size() - 2);
    // A zone id ("%25eth0") is not part of the address.
    if (auto zone = p.host.find('%'); zone != std::string::npos) p.host.resize(zone);
    p.host_is_ipv6 = true;
  } else if (auto v4 = numeric_ipv4(*host)) {
    // libcurl decodes escapes after its own numeric normalisation: "0x7f.%31"
    // arrives here as "0x7f.1" and is connected to as 127.0.0.1.
    p.host =
        fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xff, (*v4 >> 8) & 0xff, *v4 & 0xff);
  } else {
    p.host = std::move(*host);
  }
  // The flag supplies the scheme's default port. For a scheme without a known default, port stays
  // 0.
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) std::from_chars(port->data(), port->data() + port->size(), p.port);
  p.user = part(u.get(), CURLUPART_USER);
  p.password = part(u.get(), CURLUPART_PASSWORD);
  return p;
}

tavro::support::Result<std::string, std::string> resolve_reference(std::string_view base,
                                                                   std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return err(std::string("out of memory"));
  const std::string b(base), r(reference);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags); rc != CURLUE_OK)
    return err(std::string(curl_url_strerror(rc)));
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags); rc != CURLUE_OK)
    return err(std::string(curl_url_strerror(rc)));
  auto out = part(u.get(), CURLUPART_URL);
  if (!out) return err(std::string("unusable redirect address"));
  return std::move(*out);
}

}  // namespace qev::http::impl
