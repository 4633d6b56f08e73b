#pragma once
// Keeps the program's own windows out of a screen share while it runs. X11
// has no capture exclusion: our windows carry a mark that the display capture
// paints over, and this enforcer sees that every own window carries it, keeps
// marking windows that appear during the share, takes its marks back when the
// share ends, and tells the share's curtain gate whether its protection holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "qev/capture/exclusion.hpp"
#include "qev/curtain/gate.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

// The window calls of the enforcer: the display server's, or a test's.
class OwnWindowMarks {
 public:
  virtual ~OwnWindowMarks() = default;
  // The top-level windows of this process; nothing when they cannot be listed.
  virtual std::optional<std::vector<capture::OwnWindow>> list() = 0;
  // Whether the window carries the exclusion mark; nothing when unreadable.
  virtual std::optional<bool> marked(std::uint64_t window) = 0;
  virtual bool mark(std::uint64_t window) = 0;
  virtual void unmark(std::uint64_t window) = 0;
};

// The X11 marks (the display named by DISPLAY).
std::shared_ptr<OwnWindowMarks> x11_window_marks();

enum class EnforcerError : std::uint8_t {
  GateUnavailable,       // the gate was not waiting for its enforcers
  ExclusionUnavailable,  // own windows could not be kept out of the share
};
// The share-start error codes: "screen-gate-unavailable", "screen-exclusion-unavailable".
std::string_view text(EnforcerError e);

// Whether the share must keep the own windows out (1) or not (0).
enum class ExclusionMode : std::uint8_t { Plain = 0, OwnWindows = 1 };

// The gate proofs of this enforcer.
inline constexpr std::uint8_t kProofExclusion = 8;
inline constexpr std::uint8_t kProofPlain = 16;
inline constexpr std::uint64_t kEnforcerCheckDelay = 100'000'000;

class CaptureEnforcer {
 public:
  using NanoClock = std::function<std::uint64_t()>;

  static tavro::support::Result<std::shared_ptr<CaptureEnforcer>, EnforcerError> create(
      std::shared_ptr<curtain::ShareGateHandle> gate, NanoClock clock, ExclusionMode mode,
      std::shared_ptr<OwnWindowMarks> windows);

  // Once when the share starts; a failure has released the enforcer.
  tavro::support::Result<void, EnforcerError> verify();
  // Marks new own windows and updates the gate; true when it made a full check.
  bool tick(std::uint64_t now);
  bool check_due(std::uint64_t now);
  // Fails the gate (the share ends) and takes the marks back.
  void stop();

  bool released() const;
  // The windows this enforcer marked and will unmark.
  std::vector<std::uint64_t> marked_windows() const;

  CaptureEnforcer(std::shared_ptr<curtain::ShareGateHandle> gate, NanoClock clock,
                  ExclusionMode mode, std::shared_ptr<OwnWindowMarks> windows);

 private:
  // 0 nothing new, 1 a visible window newly marked, 2 the marks cannot be kept.
  std::uint8_t apply();
  void release();
  std::uint8_t proof() const {
    return mode_ == ExclusionMode::OwnWindows ? kProofExclusion : kProofPlain;
  }

  const std::shared_ptr<curtain::ShareGateHandle> gate_;
  const NanoClock clock_;
  const ExclusionMode mode_;
  const std::shared_ptr<OwnWindowMarks> windows_;
  mutable std::mutex mu_;  // before the gate's lock, never after it
  std::set<std::uint64_t> marked_;
  std::uint64_t next_check_ = 0;
  bool released_ = false;
};

}  // namespace qev::engine
