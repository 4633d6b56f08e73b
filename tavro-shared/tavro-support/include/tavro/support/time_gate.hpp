#pragma once
// Thins out download progress reports: at most one per 100 ms, always the first
// and the one that completes a download of announced length.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavro::support {

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool installing = false;
  bool operator==(const UpdateProgress&) const = default;
};
// {"downloaded":n,"total":n|null,"installing":b}
std::string to_json(const UpdateProgress& p);

// One gate per download; the caller serializes calls.
class TimeGate {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the caller's monotonic reading for this chunk.
  std::optional<UpdateProgress> check(Clock::time_point now, std::uint64_t chunk,
                                      std::optional<std::uint64_t> total);

 private:
  std::optional<std::uint64_t> total_;
  std::optional<Clock::time_point> last_;
  std::uint64_t downloaded_ = 0;
};

}  // namespace tavro::support
