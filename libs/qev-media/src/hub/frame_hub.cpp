// The frame hub's bookkeeping: sources, subscriptions, pacing and pulls.
#include "qev/media/frame_hub.hpp"

#include <algorithm>
#include <chrono>

#include "hub_state.hpp"

namespace qev::media {

using tavro::support::err;

std::string_view text(FrameKind kind) {
  switch (kind) {
    case FrameKind::Camera:
      return "camera";
    case FrameKind::Screen:
      return "screen";
    case FrameKind::OvidraPreview:
      return "ovidraPreview";
  }
  return "camera";
}

std::optional<FrameKind> parse_frame_kind(std::string_view t) {
  if (t == "camera") return FrameKind::Camera;
  if (t == "screen") return FrameKind::Screen;
  return std::nullopt;
}

std::string_view text(HubError e) {
  switch (e) {
    case HubError::InvalidSize:
      return "the target size is outside 1 to 8192";
    case HubError::TooManySubscriptions:
      return "too many subscriptions";
    case HubError::UnknownSubscription:
      return "no such subscription";
  }
  return "no such subscription";
}

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  std::uint64_t now() const override {
    const auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

bool size_ok(std::uint32_t w, std::uint32_t h) {
  return w >= 1 && w <= kMaxTargetSide && h >= 1 && h <= kMaxTargetSide;
}

impl::SourceSlot& slot_of(impl::HubState& s, const FrameRole& role) {
  return s.sources[role];
}

}  // namespace

std::shared_ptr<MonotonicClock> make_steady_clock() {
  return std::make_shared<SteadyClock>();
}

FrameHub::FrameHub(std::shared_ptr<MonotonicClock> clock)
    : s_(std::make_unique<impl::HubState>(std::move(clock))) {}
FrameHub::~FrameHub() = default;

std::uint64_t FrameHub::now() const {
  return s_->clock->now();
}

void FrameHub::publish(const FrameRole& role, FrameImage image) {
  std::shared_ptr<impl::HubFrame> previous;  // released outside the lock
  {
    std::lock_guard lock(s_->mu);
    impl::SourceSlot& slot = slot_of(*s_, role);
    if (!slot.live) return;
    ++slot.sequence;
    previous = std::exchange(
        slot.newest, std::make_shared<impl::HubFrame>(std::move(image), slot.sequence, s_->packed));
  }
  s_->changes.notify_all();
}

void FrameHub::set_live(const FrameRole& role, bool live) {
  std::shared_ptr<impl::HubFrame> previous;
  {
    std::lock_guard lock(s_->mu);
    impl::SourceSlot& slot = slot_of(*s_, role);
    if (slot.live == live) return;
    slot.live = live;
    if (!live) previous = std::move(slot.newest);
  }
  s_->changes.notify_all();
}

tavro::support::Result<std::uint32_t, HubError> FrameHub::subscribe(
    const SubscriptionRequest& req) {
  if (!size_ok(req.width, req.height)) return err(HubError::InvalidSize);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (s_->subscriptions.size() >= kMaxSubscriptions) return err(HubError::TooManySubscriptions);
    const auto same_owner =
        std::count_if(s_->subscriptions.begin(), s_->subscriptions.end(),
                      [&](const auto& e) { return e.second.owner == req.owner; });
    if (static_cast<std::size_t>(same_owner) >= kMaxSubscriptionsPerOwner)
      return err(HubError::TooManySubscriptions);
    id = impl::next_subscription_id(s_->last_id,
                                    [&](std::uint32_t c) { return s_->subscriptions.contains(c); });
    s_->last_id = id;
    impl::Subscription sub;
    sub.id = id;
    sub.fps = std::clamp<std::uint32_t>(req.fps, 1, 60);
    sub.owner = req.owner;
    sub.role = req.role;
    sub.width = req.width;
    sub.height = req.height;
    s_->subscriptions.emplace(id, std::move(sub));
  }
  s_->changes.notify_all();
  return id;
}

tavro::support::Result<std::uint32_t, HubError> FrameHub::resize(std::uint32_t id,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) {
  if (!size_ok(width, height)) return err(HubError::InvalidSize);
  std::uint32_t generation = 0;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->subscriptions.find(id);
    if (it == s_->subscriptions.end()) return err(HubError::UnknownSubscription);
    impl::Subscription& sub = it->second;
    if (sub.width == width && sub.height == height) return sub.generation;
    sub.width = width;
    sub.height = height;
    ++sub.generation;
    sub.redeliver = true;
    sub.pace = PaceCredit{};
    generation = sub.generation;
  }
  s_->changes.notify_all();
  return generation;
}

void FrameHub::unsubscribe(std::uint32_t id) {
  {
    std::lock_guard lock(s_->mu);
    s_->subscriptions.erase(id);
  }
  s_->changes.notify_all();
}

std::size_t FrameHub::unsubscribe_window(std::string_view owner) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(s_->mu);
    removed =
        std::erase_if(s_->subscriptions, [&](const auto& e) { return e.second.owner == owner; });
  }
  if (removed != 0) s_->changes.notify_all();
  return removed;
}

std::optional<std::string> FrameHub::owner_of(std::uint32_t id) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->subscriptions.find(id);
  if (it == s_->subscriptions.end()) return std::nullopt;
  return it->second.owner;
}

tavro::support::Result<PullOutcome, HubError> FrameHub::pull(std::uint32_t id,
                                                             PacketFormat format) {
  const std::uint64_t now = s_->clock->now();
  impl::Delivery d;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->subscriptions.find(id);
    if (it == s_->subscriptions.end()) return err(HubError::UnknownSubscription);
    impl::Subscription& sub = it->second;
    auto slot = s_->sources.find(sub.role);
    if (slot == s_->sources.end()) return PullOutcome{};
    if (!slot->second.live) return PullOutcome{PullKind::Idle, {}, std::nullopt};
    if (!slot->second.newest) return PullOutcome{};
    const std::uint64_t s = slot->second.newest->sequence;
    if (!sub.redeliver && s <= sub.last_sequence) return PullOutcome{};
    const double ready = pace_readiness(sub.pace, sub.fps, now);
    if (!sub.redeliver && ready < kPaceThreshold)
      return PullOutcome{
          PullKind::NotReady, {}, std::chrono::nanoseconds(pace_wait_ns(ready, sub.fps))};
    pace_deliver(sub.pace, ready, now);
    sub.last_sequence = s;
    sub.redeliver = false;
    d.frame = slot->second.newest;
    d.kind = sub.role.kind;
    d.subscription = sub.id;
    d.width = sub.width;
    d.height = sub.height;
    d.generation = sub.generation;
  }
  // Counted as delivered from here on, even if no packet can be made.
  auto packet = impl::build_packet(d, format, s_->epoch, s_->scratch);
  if (!packet) return PullOutcome{};
  return PullOutcome{PullKind::Packet, std::move(*packet), std::nullopt};
}

}  // namespace qev::media
