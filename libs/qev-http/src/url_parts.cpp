#include "url_parts.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace qev::http::impl {

using tavro::support::err;

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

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
  } else {
    p.host = std::move(*host);
  }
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
