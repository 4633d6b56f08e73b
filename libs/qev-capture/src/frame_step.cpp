// The pump's frame step: takes a source's packed pixels, asks the admission policy,
// publishes the geometry, shapes the image and delivers it; and the pacing.
#include "qev/capture/pump.hpp"

namespace qev::capture {

using tavro::support::err;

namespace {
// Carries one captured picture from packed pixels to the share's sink and sets when the next is
// due. The step drops stale pictures, asks the admission policy, publishes the covered rectangle
// and geometry, then shapes and delivers, keeping order and pacing in RunState between calls.
// Pixel buffers circulate through PixelPool: a dropped picture gives its buffer back at once, a
// delivered one when its last holder lets go. finish_run comes last, because it releases the sink
// and policy the step depends on.
constexpr std::uint64_t kMaxAge = 5'000'000'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Phase 0 means nothing reported yet, 1 a geometry reported, 2 ended; a geometry arriving after
// the end is dropped.
void GeometryListener::report_geometry(const CaptureGeometry& value) {
  std::optional<CaptureEvent> event;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == 0) {
      last_ = value;
      phase_ = 1;
      event = CaptureEvent{0, value, std::nullopt};
    } else if (phase_ == 1 && (!last_ || !(*last_ == value))) {
      last_ = value;
      event = CaptureEvent{1, value, std::nullopt};
    }
  }
  // Called outside the lock, so an observer that calls back into this listener does not deadlock.
  if (event && observer_) observer_(*event);
}

bool GeometryListener::report_end(CaptureStatus status) {
  {
    std::lock_guard lock(mutex_);
    // The phase changes under the lock, so of several concurrent callers just one reports the end
    // and gets true.
    if (phase_ == 2) return false;
    phase_ = 2;
  }
  if (observer_) observer_(CaptureEvent{2, std::nullopt, std::move(status)});
  return true;
}

std::vector<std::uint8_t> PixelPool::take() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  auto bytes = std::move(free_.back());
  free_.pop_back();
  return bytes;
}

void PixelPool::give(std::vector<std::uint8_t> bytes) {
  // An empty buffer would take one of the kKept places and save no allocation.
  if (bytes.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(bytes));
}

std::size_t PixelPool::waiting() {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::shared_ptr<const std::vector<std::uint8_t>> PixelPool::share(std::vector<std::uint8_t> bytes) {
  // The pool may be gone (the run ended) before the last holder lets go.
  return std::shared_ptr<const std::vector<std::uint8_t>>(
      new std::vector<std::uint8_t>(std::move(bytes)),
      [pool = weak_from_this()](const std::vector<std::uint8_t>* p) {
        // Owns the vector object itself, so it is deleted even when the pool is gone; the cast is
        // allowed because it was created non-const.
        std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(p));
        if (auto alive = pool.lock()) alive->give(std::move(*owned));
      });
}

std::chrono::nanoseconds frame_interval_for(std::uint32_t frame_rate) {
  // Integer division rounds down: 0 counts as 30 and gives 33,333,333 ns, 144 counts as 60 and
  // gives 16,666,666 ns.
  const std::uint32_t rate = frame_rate == 0 ? 30 : std::min<std::uint32_t>(frame_rate, 60);
  return std::chrono::nanoseconds(1'000'000'000 / rate);
}

Result<bool, CaptureError> CapturePump::map_packed(RunState& state, std::vector<std::uint8_t> packed,
                                                    std::uint32_t width, std::uint32_t height, ItemRect item,
                                                    std::chrono::nanoseconds age) {
  const std::uint64_t now = state.clock->now();
  const std::uint64_t age_ns = age.count() < 0 ? 0 : std::uint64_t(age.count());
  const std::uint64_t capture_time = now > age_ns ? now - age_ns : 0;
  // Capture times never run backwards in what is delivered; an equal time still passes.
  if (age_ns > kMaxAge || capture_time < state.last_capture_time) {
    if (state.pixels) state.pixels->give(std::move(packed));
    return false;
  }
  auto image = CaptureImage::create(width, height, std::move(packed));
  if (!image) return err(std::move(image).error());

  // Asked before shaping, so a refused picture costs no scaling and leaves geometry, sequence and
  // deadline untouched.
  if (!state.admission->admit(capture_time, state.clock->now())) {
    if (state.pixels) state.pixels->give(std::move(image).value().take_pixels());
    return false;
  }

  const ShapePlan plan = plan_shape(image->width(), image->height());
  // Scaling shows the whole source, a crop only its top-left part: when a 1281 pixel wide image is
  // cropped to 1280, the covered width is 1280.
  const std::uint32_t covered_w = plan.scale ? image->width() : plan.output_width;
  const std::uint32_t covered_h = plan.scale ? image->height() : plan.output_height;
  state.covered_slot->set(CoveredSlot::Value{double(item.x), double(item.y), double(covered_w),
                                             double(covered_h)});
  state.geometry->report_geometry(CaptureGeometry{double(item.x), double(item.y), double(covered_w),
                                                  double(covered_h), plan.output_width,
                                                  plan.output_height, state.source_kind});
  auto shaped = shape_frame(std::move(image).value(), plan);
  if (!shaped) return err(std::move(shaped).error());
  const std::uint32_t out_w = shaped->width();
  const std::uint32_t out_h = shaped->height();
  auto bytes = std::move(shaped).value().take_pixels();
  auto pixels = state.pixels ? state.pixels->share(std::move(bytes))
                             : std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  auto frame = CapturedFrame::create(std::move(pixels), out_w, out_h, capture_time, out_w * 4, 0);
  if (!frame) return err(CaptureError::msg("invalid frame"));
  CaptureFrameMeta meta{state.sequence, capture_time, state.clock->now(),
                        CoveredRect{item.x, item.y, covered_w, covered_h}};
  state.sink->deliver(std::move(*frame), meta);
  state.sequence += 1;
  state.last_capture_time = capture_time;

  const std::uint64_t interval = std::uint64_t(state.frame_interval.count());
  const std::uint64_t base = state.next_deadline.value_or(now);
  const std::uint64_t candidate = sat_add(base, interval);
  // Small delays keep the rhythm, long ones restart it. With base 100 and interval 33, a now of
  // 160 keeps 133, which is already due, so the next frame follows at once; a now of 170 is past
  // 166 and gives 203.
  state.next_deadline = sat_add(candidate, interval) <= now ? sat_add(now, interval) : candidate;
  return true;
}

std::chrono::nanoseconds CapturePump::time_to_deadline(const RunState& state) {
  if (!state.next_deadline) return std::chrono::nanoseconds(0);
  const std::uint64_t now = state.clock->now();
  if (*state.next_deadline <= now) return std::chrono::nanoseconds(0);
  // Capped before the cast, since a larger unsigned difference would turn negative.
  return std::chrono::nanoseconds(std::int64_t(std::min<std::uint64_t>(*state.next_deadline - now, INT64_MAX)));
}

bool CapturePump::poll_idle(RunState& state) { return state.admission->poll_idle(state.clock->now()); }

// Call once per run: the policy pointer is null afterwards. The covered rectangle is cleared and
// the policy told before the observer hears of the end.
void CapturePump::finish_run(RunState& state, CaptureStatus status) {
  state.covered_slot->set(std::nullopt);
  state.admission->on_end();
  state.geometry->report_end(std::move(status));
  state.sink.reset();
  state.admission.reset();
}

}  // namespace qev::capture
