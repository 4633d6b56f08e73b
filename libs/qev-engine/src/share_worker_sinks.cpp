// The sinks behind the share worker: the pacing and the screen track's source.
#include <limits>

#include "qev/engine/share_worker.hpp"

namespace qev::engine {

namespace {

class SourceSink final : public ScreenSink {
 public:
  explicit SourceSink(std::shared_ptr<rtc::RtcScreenSource> source) : source_(std::move(source)) {}
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& f,
                                                    std::uint64_t) override {
    // A refused push becomes an error text, which the worker treats as a sink failure and stops
    // on.
    auto pushed =
        source_->push_frame(rtc::ScreenFrame{f.pixels, f.stride, f.width, f.height, f.format});
    if (!pushed) return tavro::support::err(rtc::text(pushed.error()));
    return {};
  }
  void stop() override { source_->close(); }

 private:
  std::shared_ptr<rtc::RtcScreenSource> source_;
};

}  // namespace

std::shared_ptr<ScreenSink> screen_source_sink(std::shared_ptr<rtc::RtcScreenSource> source) {
  return std::make_shared<SourceSink>(std::move(source));
}

PacedScreenSink::PacedScreenSink(std::shared_ptr<ScreenSink> downstream, double rate,
                                 double start_balance)
    : downstream_(std::move(downstream)), pacer_(rate, start_balance) {}

tavro::support::Result<void, std::string> PacedScreenSink::deliver(const curtain::GateOutput& frame,
                                                                   std::uint64_t now) {
  bool pass = false;
  {
    std::lock_guard lock(mu_);
    // Clamped before the cast, since a time above the signed maximum would otherwise turn
    // negative. The lock covers the pacer alone, so set_rate() and rate() need not wait for a slow
    // downstream sink.
    pass = pacer_.offer(static_cast<std::int64_t>(
        std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())));
  }
  // A frame held back by the pacing counts as success: an error here would make the worker stop
  // the whole share. The worker therefore can't tell it from a forwarded frame; the two counters
  // can.
  if (!pass) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  forwarded_.fetch_add(1, std::memory_order_relaxed);
  return downstream_->deliver(frame, now);
}

void PacedScreenSink::set_rate(double frames_per_second) {
  std::lock_guard lock(mu_);
  pacer_.set_rate(frames_per_second);
}

double PacedScreenSink::rate() {
  std::lock_guard lock(mu_);
  return pacer_.rate();
}

}  // namespace qev::engine
