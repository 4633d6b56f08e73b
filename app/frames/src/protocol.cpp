// Parsing the requests of the `qev-frames` scheme and the common headers.
#include "qev/app/frames/protocol.hpp"

#include <algorithm>
#include <limits>

namespace qev::app::frames {

using tavro::support::err;

// Compares the whole string exactly, so a different letter case or a trailing slash is already
// another origin.
bool is_page_origin(std::string_view origin) {
  return std::find(kPageOrigins.begin(), kPageOrigins.end(), origin) != kPageOrigins.end();
}

// Accepts bytes 32 to 126 and the tab; 127, other control bytes and everything above ASCII are
// refused. Empty text passes, so callers that need content must check for it themselves.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

std::string_view text(FrameRequestError e) {
  switch (e) {
    case FrameRequestError::Method:
      return "method";
    case FrameRequestError::Origin:
      return "origin";
    case FrameRequestError::Path:
      return "path";
    case FrameRequestError::Query:
      return "query";
    case FrameRequestError::NotOwner:
      return "not owner";
    case FrameRequestError::Gone:
      return "gone";
  }
  return "path";
}

// Origin and NotOwner both give 403, so the status alone does not tell them apart. Gone gives the
// same 410 as a subscription that ends during a long poll.
std::uint16_t status_of(FrameRequestError e) {
  switch (e) {
    case FrameRequestError::Method:
      return 405;
    case FrameRequestError::Origin:
      return 403;
    case FrameRequestError::Path:
      return 404;
    case FrameRequestError::Query:
      return 400;
    case FrameRequestError::NotOwner:
      return 403;
    case FrameRequestError::Gone:
      return 410;
  }
  return 404;
}

namespace {

// Accepts decimal digits with at most one leading plus: "+5" gives 5, while "", "+", "++5" and
// "-1" give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report a wrap instead of storing a wrong number unnoticed. For
    // 18446744073709551616 the multiplication still fits with 18446744073709551610, and adding the
    // last 6 overflows, so the text is refused.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Splits at every `sep`; empty pieces count.
template <class F>
void split(std::string_view t, char sep, F each) {
  // Calls back at least once, even for empty text. "a//b" gives "a", "" and "b", and a separator
  // at the end gives a last empty piece.
  for (;;) {
    const auto at = t.find(sep);
    each(t.substr(0, at));
    if (at == std::string_view::npos) return;
    t.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view t) {
  auto v = parse_u64(t);
  // Too large a number is refused, not cut down: 4294967296 would otherwise turn into id 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The checks run in the order method, origin, path, query, and the first failure decides the
// error. A wrong path from a foreign origin therefore reports Origin.
tavro::support::Result<FrameRequest, FrameRequestError> parse_frames_request(
    std::string_view method, std::optional<std::string_view> origin, std::string_view path,
    std::string_view query) {
  if (method != "GET") return err(FrameRequestError::Method);
  if (!origin || !is_visible_ascii(*origin) || !is_page_origin(*origin))
    return err(FrameRequestError::Origin);

  // Drops all leading slashes; min covers a path of slashes only, where the search finds nothing.
  // "/s/7/next" becomes "s", "7" and "next", but "/hello/" keeps an empty second segment and is
  // refused.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  std::vector<std::string_view> segments;
  split(path, '/', [&](std::string_view s) {
    if (segments.size() < 4) segments.push_back(s);  // more than three is a refusal anyway
  });
  FrameRequest request;
  if (segments.size() == 1 && segments[0] == "hello") {
    request = HelloRequest{};
  } else if (segments.size() == 3 && segments[0] == "s" && segments[2] == "next") {
    auto id = parse_u32(segments[1]);
    if (!id) return err(FrameRequestError::Path);
    request = NextRequest{*id};
  } else {
    return err(FrameRequestError::Path);
  }

  // The callback cannot stop the split, so this flag makes it skip the remaining pieces and
  // carries the refusal out. Empty pieces, as in "a&&b" or an empty query, are allowed.
  bool bad = false;
  split(query, '&', [&](std::string_view piece) {
    if (bad || piece.empty()) return;
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (auto* hello = std::get_if<HelloRequest>(&request)) {
      if (key == "sw" && (value == "1" || value == "0")) {
        if (value == "1") hello->software = true;
      } else {
        bad = true;
      }
      return;
    }
    auto& next = std::get<NextRequest>(request);
    // Unknown keys and unknown formats are refused, not ignored. A repeated key overwrites the
    // earlier value.
    if (key == "fmt" && value == "i420") {
      next.format = media::PacketFormat::I420;
    } else if (key == "fmt" && value == "rgba") {
      next.format = media::PacketFormat::Rgba;
    } else if (key == "wait") {
      // The cap is applied while the number is still unsigned, because milliseconds hold a signed
      // count. A huge wait is thus lowered to kMaxWait and cannot turn negative.
      auto ms = parse_u64(value);
      if (!ms)
        bad = true;
      else
        next.wait = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, kMaxWait.count()));
    } else {
      bad = true;
    }
  });
  if (bad) return err(FrameRequestError::Query);
  return request;
}

// Scripts on another origin can read X-Qev-State only because it is exposed here. The origin is
// echoed only if it is a page origin, so other origins get no access header even on a refusal.
void frame_response_headers(SchemeResponse& response, std::optional<std::string_view> origin) {
  response.headers.emplace_back("cache-control", "no-store");
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("access-control-expose-headers", "X-Qev-State");
  response.headers.emplace_back("vary", "Origin");
  if (origin && is_page_origin(*origin))
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
}

}  // namespace qev::app::frames
