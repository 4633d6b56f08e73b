#pragma once
// The frame hub: keeps the newest picture of every video source and serves
// paced, scaled frame packets to subscriptions that pull them. It never
// pushes; a slow subscriber never makes a producer wait.
//
// The media library around the hub: frame packets, scaling and I420 conversions; the camera (V4L2,
// or a moving test pattern under `QEV_NO_REAL_DEVICES`) with mode choice, worker, control and
// pipeline; the camera background effect (its own interpreter of the segmentation network, person
// mask, blurred and drawn backdrops); the speaking detector; audio endpoints over PulseAudio
// (lists, device choices, consent, change notices), the audio worker and its microphone; the
// transcription capture worker (16 kHz, bounded queue) and the Ovidra recorder with its sound
// analysis.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/media/frame_image.hpp"
#include "qev/media/frame_packet.hpp"
#include "tavro/support/result.hpp"

namespace qev::media {

// The Ovidra capture's camera preview is a third kind, cropped to cover like a
// camera; pages cannot name it (parse_frame_kind knows only the first two).
enum class FrameKind : std::uint8_t { Camera = 0, Screen = 1, OvidraPreview = 2 };
std::string_view text(FrameKind kind);  // "camera", "screen", "ovidraPreview"
std::optional<FrameKind> parse_frame_kind(std::string_view text);

struct FrameRole {
  FrameKind kind = FrameKind::Camera;
  std::optional<std::string> id;  // a participant or share id
  auto operator<=>(const FrameRole&) const = default;
};

enum class HubError : std::uint8_t {
  InvalidSize = 0,
  TooManySubscriptions = 1,
  UnknownSubscription = 2
};
std::string_view text(HubError e);

struct SubscriptionRequest {
  std::string owner;  // label of the window
  FrameRole role;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

inline constexpr std::uint32_t kMaxTargetSide = 8192;
inline constexpr std::size_t kMaxSubscriptions = 32;
inline constexpr std::size_t kMaxSubscriptionsPerOwner = 8;

enum class PullKind : std::uint8_t { Packet, NotReady, Idle, TimedOut };

struct PullOutcome {
  PullKind kind = PullKind::NotReady;
  FramePacket packet;                             // with Packet
  std::optional<std::chrono::nanoseconds> retry;  // with NotReady, when pacing holds a picture back
};

// Nanoseconds that never decrease; producers stamp `captured_at` on this scale.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::uint64_t now() const = 0;
};
// The steady clock, counted from the moment this is called.
std::shared_ptr<MonotonicClock> make_steady_clock();

namespace impl {
struct HubState;
}

class FrameHub {
 public:
  explicit FrameHub(std::shared_ptr<MonotonicClock> clock);
  ~FrameHub();
  FrameHub(const FrameHub&) = delete;
  FrameHub& operator=(const FrameHub&) = delete;

  // The hub's clock, for producers' capture stamps.
  std::uint64_t now() const;

  void publish(const FrameRole& role, FrameImage image);
  void set_live(const FrameRole& role, bool live);

  tavro::support::Result<std::uint32_t, HubError> subscribe(const SubscriptionRequest& request);
  // The size generation after the change.
  tavro::support::Result<std::uint32_t, HubError> resize(std::uint32_t id, std::uint32_t width,
                                                         std::uint32_t height);
  void unsubscribe(std::uint32_t id);
  std::size_t unsubscribe_window(std::string_view owner);
  std::optional<std::string> owner_of(std::uint32_t id) const;

  // Never TimedOut; the only error is UnknownSubscription.
  tavro::support::Result<PullOutcome, HubError> pull(std::uint32_t id, PacketFormat format);
  // Waits up to `wait` (steady time) for an outcome other than NotReady
  // without a hint; TimedOut when the wait runs out with nothing new. When the
  // caller cancels the wait it gives NotReady without a hint and takes nothing.
  boost::asio::awaitable<tavro::support::Result<PullOutcome, HubError>> next_packet(
      std::uint32_t id, PacketFormat format, std::chrono::nanoseconds wait);

 private:
  std::unique_ptr<impl::HubState> s_;
};

// Binds one role of the hub for a producer that knows only a preview output.
class HubSink {
 public:
  HubSink(std::shared_ptr<FrameHub> hub, FrameRole role)
      : hub_(std::move(hub)), role_(std::move(role)) {}
  void publish(FrameImage image) { hub_->publish(role_, std::move(image)); }
  void set_live(bool live) { hub_->set_live(role_, live); }
  const FrameRole& role() const { return role_; }

 private:
  std::shared_ptr<FrameHub> hub_;
  FrameRole role_;
};

}  // namespace qev::media
