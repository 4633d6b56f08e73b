#pragma once
// What the frames code needs of the web-view shell's custom URL schemes: the
// request as plain values and a responder that takes exactly one response.
// The shell adapts its own request and response objects to these.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev::app::frames {

struct SchemeRequest {
  std::string method;
  std::string path;                   // the URI's path, undecoded
  std::string query;                  // after the first '?', without a fragment
  std::optional<std::string> origin;  // the raw `origin` header

  // Splits "scheme://authority/path?query#fragment".
  static SchemeRequest from_uri(std::string method, std::string_view uri,
                                std::optional<std::string> origin);
};

struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The value of a header (names compared without case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request. May be called from any thread; the shell moves the
// answer to its own thread. A second answer is ignored.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(SchemeResponse)> answer) : answer_(std::move(answer)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void respond(SchemeResponse response) {
    if (auto answer = std::exchange(answer_, nullptr)) answer(std::move(response));
  }
  bool answered() const { return !answer_; }

 private:
  std::function<void(SchemeResponse)> answer_;
};

}  // namespace qev::app::frames
