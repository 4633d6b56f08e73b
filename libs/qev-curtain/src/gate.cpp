// The curtain gate: enforcement state, pause, masking, repeats and placeholders.
#include "qev/curtain/gate.hpp"

#include <algorithm>

#include "qev/log/diag.hpp"
#include "qev/log/log.hpp"

namespace qev::curtain {

using tavro::support::err;

namespace {
// Turns each offered frame into one output: enforcement state is checked first, then pause, then
// the degraded hold, and last comes masking. Proofs gathered by satisfy move a waiting gate to
// enforcing, degrade and recover take it out of enforcing and back, and fail is final. A frame
// that gets through is kept and reused for repeats. The gate's own methods take no lock, so
// threads sharing a gate go through ShareGateHandle, whose guard holds the mutex and spots a
// holder that threw.
constexpr std::uint64_t kClosedKeep = 2'000'000'000;
constexpr std::uint64_t kEventKeep = 1'000'000'000;
constexpr std::uint64_t kMaskLookBack = 100'000'000;

// Stops at zero, so a time stamp later than now has age zero instead of wrapping to a huge age
// that would prune records or end the hold.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The proofs are bits: mode 2 with exclusion needs 1 | 2 | 4 = 7. Mode 1 needs 8 whatever the
// exclusion, and only mode 3 without exclusion needs none.
std::uint8_t required_proofs(const CurtainPolicy& p) {
  const std::uint8_t excl = p.exclusion ? 4 : 0;
  switch (p.mode) {
    case 0: return 16 | excl;
    case 1: return 8;
    case 2: return 1 | 2 | excl;
    case 3: return excl;
    default: return 0x80;  // an unknown mode is never proven
  }
}
}  // namespace

std::string_view text(GateConfigError e) {
  return e == GateConfigError::ZeroHold ? "degraded hold is zero" : "degraded hold is above one second";
}

std::string_view text(FailReason r) {
  switch (r) {
    case FailReason::NotImplemented: return "not-implemented";
    case FailReason::EnforcerStopped: return "enforcer-stopped";
    case FailReason::SourceProofFailed: return "source-proof-failed";
    case FailReason::Internal: return "internal";
  }
  return "internal";
}

std::string_view text(DegradeReason r) {
  switch (r) {
    case DegradeReason::UnexpectedOwnWindowEvent: return "unexpected-own-window-event";
    case DegradeReason::EnumerationFailed: return "enumeration-failed";
    case DegradeReason::ConnectionLost: return "connection-lost";
    case DegradeReason::DriverGone: return "driver-gone";
    case DegradeReason::SourceLost: return "source-lost";
    case DegradeReason::SurfacesNotReduced: return "surfaces-not-reduced";
  }
  return "source-lost";
}

std::uint8_t EnforcementState::tag() const {
  switch (kind) {
    // The tag is the enum value itself, so reordering FailReason would change the tags and the
    // drop reasons.
    case Kind::Failed: return static_cast<std::uint8_t>(failure);
    case Kind::Waiting: return 4;
    case Kind::Enforcing: return 5;
    case Kind::Degraded: return 6;
    case Kind::Ended: return 7;
  }
  return 7;
}

Result<ShareGate, GateConfigError> ShareGate::create(const CurtainPolicy& policy, const GateConfig& config) {
  if (config.degraded_hold.count() <= 0) return err(GateConfigError::ZeroHold);
  if (config.degraded_hold > std::chrono::seconds(1)) return err(GateConfigError::HoldTooLong);
  ShareGate g;
  g.policy_ = policy;
  g.required_ = required_proofs(policy);
  // With nothing to prove, the gate enforces from the start; no satisfy call is needed.
  g.ready_ = g.required_ == 0;
  g.state_.kind = g.ready_ ? EnforcementState::Kind::Enforcing : EnforcementState::Kind::Waiting;
  g.degraded_hold_ = config.degraded_hold;
  g.window_linger_ = config.window_linger;
  g.margin_ = config.margin;
  return g;
}

void ShareGate::prune(std::uint64_t now) {
  std::erase_if(windows_.records, [&](const UnsafeWindow& w) {
    return w.closed_at && sat_sub(now, *w.closed_at) > kClosedKeep;
  });
  for (auto it = windows_.table.begin(); it != windows_.table.end();) {
    // Old events go before the emptiness check, so an entry whose last event expires now is
    // removed in the same pass.
    std::erase_if(it->second.event_times, [&](std::uint64_t t) { return sat_sub(now, t) > kEventKeep; });
    const WindowEntry& e = it->second;
    if (!e.visible && e.items.empty() && e.event_times.empty())
      it = windows_.table.erase(it);
    else
      ++it;
  }
}

std::vector<DeskRect> ShareGate::unsafe_rects(std::uint64_t start, std::uint64_t end) const {
  std::vector<DeskRect> out;
  for (const UnsafeWindow& w : windows_.records) {
    // Both ends are inclusive: a window closed exactly at start still counts.
    if (w.opened_at > end || (w.closed_at && *w.closed_at < start)) continue;
    // Computed in 64 bits and clamped, so the margin cannot wrap at the edge of the range. With
    // margin 16, a 50 wide window at x 100 becomes 82 wide at x 84.
    const std::int64_t x = std::max<std::int64_t>(std::int64_t{w.rect.x} - margin_, INT32_MIN);
    const std::int64_t y = std::max<std::int64_t>(std::int64_t{w.rect.y} - margin_, INT32_MIN);
    const std::uint64_t wd = std::min<std::uint64_t>(std::uint64_t{w.rect.width} + 2ull * margin_, UINT32_MAX);
    const std::uint64_t ht = std::min<std::uint64_t>(std::uint64_t{w.rect.height} + 2ull * margin_, UINT32_MAX);
    out.push_back(DeskRect{std::int32_t(x), std::int32_t(y), std::uint32_t(wd), std::uint32_t(ht)});
  }
  return out;
}

// Leaves sequence_ alone, so the numbers of the other outputs have no gaps.
GateOutput ShareGate::drop(std::uint8_t reason) {
  counters_.drops += 1;
  GateOutput out;
  out.kind = GateOutput::Kind::Dropped;
  out.reason = reason;
  return out;
}

// Needs last_ to be set, which both callers check. The pixel buffer is shared, not copied; only
// the sequence number is new.
GateOutput ShareGate::repeat_last() {
  sequence_ += 1;
  counters_.repeats += 1;
  return GateOutput{GateOutput::Kind::Repeat, last_->masked, last_->pixels, last_->stride, sequence_,
                    last_->width, last_->height, last_->format, 0};
}

GateOutput ShareGate::placeholder(std::uint32_t width, std::uint32_t height, std::uint8_t format) {
  if (width < 2 || height < 2) return drop(6);
  // One placeholder is cached. A new size or format gets a new buffer, so outputs handed out
  // earlier keep theirs unchanged.
  if (!placeholder_ || placeholder_->width != width || placeholder_->height != height ||
      placeholder_->format != format) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4, 0);
    // Each fourth byte is set to 255, which makes the black opaque.
    for (std::size_t i = 3; i < px->size(); i += 4) (*px)[i] = 255;
    placeholder_ = Placeholder{std::move(px), std::uint64_t{width} * 4, width, height, format};
  }
  sequence_ += 1;
  counters_.placeholders += 1;
  return GateOutput{GateOutput::Kind::Placeholder, 0, placeholder_->pixels, placeholder_->stride,
                    sequence_, width, height, format, 0};
}

// A repeat keeps the size and format of the last frame; the arguments matter only when there is
// none.
GateOutput ShareGate::repeat_or_placeholder(std::uint32_t width, std::uint32_t height, std::uint8_t format) {
  if (last_) return repeat_last();
  return placeholder(width, height, format);
}

GateOutput ShareGate::admit(ShareFrame frame, std::uint64_t now) {
  using K = EnforcementState::Kind;
  prune(now);
  if (state_.kind == K::Failed || state_.kind == K::Ended) return drop(state_.tag());
  if (state_.kind == K::Waiting || !ready_) return drop(4);
  // Comes before the degraded check, so a paused gate goes on repeating even after the hold has
  // run out.
  if (paused_) return repeat_or_placeholder(frame.width, frame.height, frame.format);
  if (state_.kind == K::Degraded) {
    if (sat_sub(now, state_.since) <= std::uint64_t(degraded_hold_.count()))
      return repeat_or_placeholder(frame.width, frame.height, frame.format);
    return placeholder(frame.width, frame.height, frame.format);
  }
  // Without exclusion, a frame under 2 pixels on a side is not passed; if there is no last frame
  // either, placeholder drops it with reason 6.
  if ((frame.width < 2 || frame.height < 2) && !policy_.exclusion)
    return repeat_or_placeholder(frame.width, frame.height, frame.format);

  std::uint32_t masked = 0;
  if (policy_.mode == 2) {
    const auto window = frame.window.value_or(std::pair{sat_sub(now, kMaskLookBack), now});
    for (const DeskRect& r : unsafe_rects(window.first, window.second)) {
      // A rectangle that does not map into the frame is skipped, so masked counts painted
      // rectangles, not open windows.
      if (auto px = capture::map_rect_into_frame(r, frame.region, frame.width, frame.height)) {
        capture::paint_opaque_black(frame.pixels, frame.stride, *px);
        masked += 1;
      }
    }
  }
  const auto kind = masked > 0 ? GateOutput::Kind::Masked : GateOutput::Kind::Passed;
  (masked > 0 ? counters_.masked : counters_.passed) += 1;
  sequence_ += 1;
  // Painting must be finished here: from now on the buffer is const and shared by last_ and the
  // output.
  Pixels pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.pixels));
  // Stores the frame after masking, so a later repeat shows the painted version too.
  last_ = Last{kind, masked, pixels, frame.stride, sequence_, frame.width, frame.height, frame.format};
  return GateOutput{kind, masked, std::move(pixels), frame.stride, sequence_,
                    frame.width, frame.height, frame.format, 0};
}

// Gives an output without a new frame while paused or degraded. It needs one earlier passed frame,
// whose size and format the placeholder borrows. Pruning happens even when nothing is due.
std::optional<GateOutput> ShareGate::due_placeholder(std::uint64_t now) {
  using K = EnforcementState::Kind;
  prune(now);
  if (!last_ || (state_.kind != K::Enforcing && state_.kind != K::Degraded) || !ready_)
    return std::nullopt;
  const bool within_hold = state_.kind == K::Degraded &&
                           sat_sub(now, state_.since) <= std::uint64_t(degraded_hold_.count());
  if (paused_ || within_hold) return repeat_last();
  if (state_.kind == K::Degraded) return placeholder(last_->width, last_->height, last_->format);
  return std::nullopt;
}

bool ShareGate::pause(std::uint64_t now) {
  if (paused_) return false;
  paused_ = true;
  paused_since_ = now;
  QEV_DEBUG("qev_curtain::gate").msg("curtain: share paused");
  return true;
}

// A hidden window still counts as open while it has items. Without exclusion, or in mode 1 once
// proof 8 is held, no window blocks.
bool ShareGate::unsafe_window_open() const {
  if (!policy_.exclusion || (policy_.mode == 1 && (satisfied_ & 8))) return false;
  return std::any_of(windows_.table.begin(), windows_.table.end(), [](const auto& kv) {
    return kv.second.unsafe && (kv.second.visible || !kv.second.items.empty());
  });
}

// The order of the checks picks the code: a degraded gate with pending work and an open unsafe
// window returns 1, not 3 or 2.
ResumeResult ShareGate::resume() {
  if (!paused_) return 0;
  if (state_.kind != EnforcementState::Kind::Enforcing) return 1;
  if (!pending_.empty()) return 3;
  if (unsafe_window_open()) return 2;
  paused_ = false;
  QEV_DEBUG("qev_curtain::gate").msg("curtain: share resumed");
  return 255;
}

// Acts only on the step from not ready to ready, so callers must read ready_ before changing it. A
// gate already paused keeps its earlier paused_since_.
void ShareGate::arm(bool was_ready, std::uint64_t now) {
  if (was_ready || !ready_) return;
  if (!unsafe_window_open() || paused_) return;
  QEV_DEBUG("qev_curtain::gate")
      .msg("curtain: a window that is not stream-safe was open when the share armed: starting paused");
  paused_ = true;
  paused_since_ = now;
}

void ShareGate::satisfy(std::uint8_t proof, std::uint64_t now) {
  using K = EnforcementState::Kind;
  const bool was_ready = ready_;
  if (state_.kind != K::Failed && state_.kind != K::Ended) {
    satisfied_ |= proof;
    // Only a waiting gate moves on here; a degraded one collects the proof but needs recover to
    // enforce again.
    if (state_.kind == K::Waiting && (satisfied_ & required_) == required_) {
      state_.kind = K::Enforcing;
      ready_ = true;
    }
  }
  arm(was_ready, now);
}

void ShareGate::recover(std::uint64_t now) {
  if (!pending_.empty() || state_.kind != EnforcementState::Kind::Degraded) return;
  const bool was_ready = ready_;
  // A required proof taken back by withdraw keeps the gate degraded until it is satisfied again.
  if ((satisfied_ & required_) == required_) {
    state_.kind = EnforcementState::Kind::Enforcing;
    ready_ = true;
  }
  arm(was_ready, now);
}

void ShareGate::degrade(DegradeReason reason, std::uint64_t now) {
  using K = EnforcementState::Kind;
  // A second report while degraded is ignored, so it neither restarts the hold nor replaces the
  // first reason. ready_ stays as it was.
  if (state_.kind != K::Waiting && state_.kind != K::Enforcing) return;
  QEV_DEBUG("qev_curtain::enforcement").text("reason", text(reason)).msg("curtain: enforcement degraded");
  state_.kind = K::Degraded;
  state_.since = now;
  state_.reason = reason;
}

void ShareGate::fail(FailReason reason) {
  using K = EnforcementState::Kind;
  if (state_.kind == K::Failed || state_.kind == K::Ended) return;
  QEV_WARN("qev_curtain::enforcement").text("reason", text(reason)).msg("curtain: enforcement failed");
  QEV_INFO(log::kDiagnosticsTarget)
      .text("area", log::diag::area::share)
      .text("event", log::diag::event::gate)
      .text("state", text(reason))
      .msg("curtain failed");
  state_.kind = K::Failed;
  state_.failure = reason;
}

ShareGateHandle::Guard::Guard(ShareGateHandle* h)
    : handle_(h), lock_(h->mutex_), exceptions_(std::uncaught_exceptions()) {
  // Read with the mutex held, since lock_ is initialized before this body runs. The mark stays
  // set, but fail does nothing on a gate that has already failed.
  if (handle_->poisoned_) {
    handle_->gate_.fail(FailReason::Internal);
  }
}

ShareGateHandle::Guard::~Guard() {
  // Compares with the count taken at lock time, so a guard created during another unwinding does
  // not poison by itself. lock_ is released after this body, so the write is still under the
  // mutex.
  if (std::uncaught_exceptions() > exceptions_) handle_->poisoned_ = true;
}

}  // namespace qev::curtain
