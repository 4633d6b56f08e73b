// Plain-value requests and responses of the shell's custom schemes.
#include "qev/app/frames/scheme.hpp"

#include <algorithm>
#include <cctype>

namespace qev::app::frames {

SchemeRequest SchemeRequest::from_uri(std::string method, std::string_view uri,
                                      std::optional<std::string> origin) {
  SchemeRequest r;
  r.method = std::move(method);
  r.origin = std::move(origin);
  // The fragment goes first, so that a '?' inside it is not taken for the start of the query.
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (auto sep = uri.find("://"); sep != std::string_view::npos) {
    uri.remove_prefix(sep + 3);
    const auto path_start = uri.find_first_of("/?");
    uri = path_start == std::string_view::npos ? std::string_view{} : uri.substr(path_start);
  }
  const auto q = uri.find('?');
  r.path = std::string(uri.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(uri.substr(q + 1));
  return r;
}

// The first match wins. The view points into headers and is valid only while that entry is
// unchanged.
std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (const auto& [k, v] : headers)
    if (same(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace qev::app::frames
