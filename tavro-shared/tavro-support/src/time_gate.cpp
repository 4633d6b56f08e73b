#include "tavro/support/time_gate.hpp"

#include <fmt/format.h>

namespace tavro::support {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(100);
}

std::string to_json(const UpdateProgress& p) {
  return fmt::format(R"({{"downloaded":{},"total":{},"installing":{}}})", p.downloaded,
                     p.total ? fmt::format("{}", *p.total) : std::string("null"),
                     p.installing ? "true" : "false");
}

std::optional<UpdateProgress> TimeGate::check(Clock::time_point now, std::uint64_t chunk,
                                              std::optional<std::uint64_t> total) {
  downloaded_ += chunk;  // wraps like the 64-bit counter it models
  total_ = total;
  bool through = (total_ && downloaded_ >= *total_) || !last_;
  if (!through) {
    // A clock reading before the last report counts as no time passed.
    const auto since = now > *last_ ? now - *last_ : Clock::duration::zero();
    through = since >= kInterval;
  }
  if (!through) return std::nullopt;
  last_ = now;
  return UpdateProgress{downloaded_, total_, false};
}

}  // namespace tavro::support
