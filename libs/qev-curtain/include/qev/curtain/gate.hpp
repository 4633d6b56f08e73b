#pragma once
// The curtain gate of one screen share: every captured frame passes it on its
// way to the peers and is passed (perhaps with unsafe windows painted over),
// replaced by the last good frame or a black placeholder, or dropped.
//
// The library holds the gate's enforcement states, pause, masking, repeats and placeholders, the
// frame check and the curtain's application list.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/capture/mask.hpp"
#include "qev/core/settings.hpp"
#include "tavro/support/result.hpp"

namespace qev::curtain {

using tavro::support::Result;
using capture::DeskRect;
using Pixels = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class ShareFrameError : std::uint8_t { EmptySize, TooLarge, StrideTooSmall, PixelsTooShort, EmptyRegion };
std::string_view text(ShareFrameError e);

// One frame offered to the gate; the gate may paint over its pixels.
struct ShareFrame {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window;  // on screen from, until (ns)
  std::vector<std::uint8_t> pixels;
  std::uint64_t stride = 0;
  DeskRect region;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = 0;

  static Result<ShareFrame, ShareFrameError> create(std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t stride, std::uint8_t format,
                                                    std::vector<std::uint8_t> pixels);
  static Result<ShareFrame, ShareFrameError> with_region(ShareFrame frame, DeskRect region);
};

struct CurtainPolicy {
  std::uint32_t platform = 1;  // the application writes 1 in every policy
  std::uint8_t exclusion = 0;
  std::uint8_t mode = 0;  // 0..3
  std::uint32_t os_build = 0;
};

struct GateConfig {
  std::uint32_t margin = 16;
  std::chrono::nanoseconds degraded_hold = std::chrono::milliseconds(100);
  std::chrono::nanoseconds window_linger = std::chrono::milliseconds(100);
};

enum class GateConfigError : std::uint8_t { ZeroHold = 2, HoldTooLong = 3 };
std::string_view text(GateConfigError e);

enum class FailReason : std::uint8_t { NotImplemented, EnforcerStopped, SourceProofFailed, Internal };
std::string_view text(FailReason r);
enum class DegradeReason : std::uint8_t {
  UnexpectedOwnWindowEvent,
  EnumerationFailed,
  ConnectionLost,
  DriverGone,
  SourceLost,
  SurfacesNotReduced,
};
std::string_view text(DegradeReason r);

// Tags 0..3 Failed (by reason), 4 Waiting, 5 Enforcing, 6 Degraded, 7 Ended.
struct EnforcementState {
  enum class Kind : std::uint8_t { Failed, Waiting, Enforcing, Degraded, Ended };
  Kind kind = Kind::Waiting;
  FailReason failure = FailReason::NotImplemented;
  std::uint64_t since = 0;  // Degraded
  DegradeReason reason = DegradeReason::UnexpectedOwnWindowEvent;
  std::uint8_t tag() const;
};

// Windows that must not be shown, for masking and for the resume checks.
struct UnsafeWindow {
  std::optional<std::uint64_t> closed_at;
  DeskRect rect;
  std::uint64_t opened_at = 0;
};
struct WindowEntry {
  bool unsafe = false;
  bool visible = false;
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> event_times;
};
struct WindowRecords {
  std::vector<UnsafeWindow> records;
  std::map<std::uint64_t, WindowEntry> table;
};

struct GateOutput {
  enum class Kind : std::uint8_t { Passed, Masked, Repeat, Placeholder, Dropped };
  Kind kind = Kind::Dropped;
  std::uint32_t masked = 0;
  Pixels pixels;
  std::uint64_t stride = 0;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = 0;
  std::uint8_t reason = 0;  // Dropped: the failed tag or 7, 4 not enforcing, 6 too small
};

struct GateCounters {
  std::uint64_t passed = 0, masked = 0, repeats = 0, placeholders = 0, drops = 0;
};

// 255 resumed, 0 not paused, 1 not enforcing, 3 pending work, 2 an unsafe window is open.
using ResumeResult = std::uint8_t;

class ShareGate {
 public:
  static Result<ShareGate, GateConfigError> create(const CurtainPolicy& policy, const GateConfig& config);

  GateOutput admit(ShareFrame frame, std::uint64_t now);
  std::optional<GateOutput> due_placeholder(std::uint64_t now);
  bool pause(std::uint64_t now);
  ResumeResult resume();
  void arm(bool was_ready, std::uint64_t now);
  void satisfy(std::uint8_t proof, std::uint64_t now);
  // Takes a proof back (its enforcer lost what it proved); the state is the caller's.
  void withdraw(std::uint8_t proof) { satisfied_ &= static_cast<std::uint8_t>(~proof); }
  void recover(std::uint64_t now);
  void degrade(DegradeReason reason, std::uint64_t now);
  void fail(FailReason reason);

  const EnforcementState& state() const { return state_; }
  bool paused() const { return paused_; }
  std::uint64_t paused_since() const { return paused_since_; }
  bool ready() const { return ready_; }
  std::uint8_t required() const { return required_; }
  std::uint8_t satisfied() const { return satisfied_; }
  const GateCounters& counters() const { return counters_; }
  const CurtainPolicy& policy() const { return policy_; }
  std::chrono::nanoseconds degraded_hold() const { return degraded_hold_; }
  WindowRecords& windows() { return windows_; }
  std::vector<std::uint64_t>& pending() { return pending_; }
  bool& enforcer_mark() { return enforcer_mark_; }

 private:
  struct Last {
    GateOutput::Kind kind;
    std::uint32_t masked;
    Pixels pixels;
    std::uint64_t stride, sequence;
    std::uint32_t width, height;
    std::uint8_t format;
  };
  struct Placeholder {
    Pixels pixels;
    std::uint64_t stride;
    std::uint32_t width, height;
    std::uint8_t format;
  };
  ShareGate() = default;
  void prune(std::uint64_t now);
  std::vector<DeskRect> unsafe_rects(std::uint64_t start, std::uint64_t end) const;
  GateOutput repeat_or_placeholder(std::uint32_t width, std::uint32_t height, std::uint8_t format);
  GateOutput repeat_last();
  GateOutput placeholder(std::uint32_t width, std::uint32_t height, std::uint8_t format);
  GateOutput drop(std::uint8_t reason);
  bool unsafe_window_open() const;

  bool paused_ = false;
  std::uint64_t paused_since_ = 0;
  EnforcementState state_;
  std::chrono::nanoseconds degraded_hold_{0};
  bool ready_ = false;
  std::uint8_t required_ = 0;
  std::uint8_t satisfied_ = 0;
  WindowRecords windows_;
  std::chrono::nanoseconds window_linger_{0};
  std::uint32_t margin_ = 0;
  std::optional<Last> last_;
  std::optional<Placeholder> placeholder_;
  std::vector<std::uint64_t> pending_;
  std::uint64_t sequence_ = 0;
  GateCounters counters_;
  CurtainPolicy policy_;
  bool enforcer_mark_ = false;
};

// The gate behind its one mutex. A holder that leaves by an exception poisons
// the lock: the next lock fails the gate with "internal" first.
class ShareGateHandle {
 public:
  explicit ShareGateHandle(ShareGate gate) : gate_(std::move(gate)) {}

  class Guard {
   public:
    ShareGate& operator*() { return handle_->gate_; }
    ShareGate* operator->() { return &handle_->gate_; }
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class ShareGateHandle;
    explicit Guard(ShareGateHandle* h);
    ShareGateHandle* handle_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  Guard lock() { return Guard(this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  ShareGate gate_;
};

// The identities the curtain keeps out on `os`: none when disabled, else the
// built-in ones of that system in table order, then the user's own of that system.
std::vector<core::AppIdentity> curtain_app_list(core::Os os, const core::CurtainSettings& settings);

}  // namespace qev::curtain
