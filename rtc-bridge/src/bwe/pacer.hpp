#pragma once
// Spreads a video sender's packets over time. An encoder hands over a frame's
// packets at once (a keyframe, or several frames after a stall), and on a
// slow link they would queue there ahead of the audio. The pacer lets them
// go at a rate a little above the encoder's bitrate, sending faster only
// when what waits would otherwise take longer than kMaxPacerDelayUs. After a
// sharp cut of the rate (a link whose capacity dropped) that would flush the
// queue into the link ahead of the audio: what waits then is dropped (at the
// first cut of a hold; later ones only pause), the encoder makes a keyframe
// at once, and for a while packets leave at the rate alone while the encoder
// waits for room.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// The pacing rate over the encoder's bitrate: room for its variation, as
// long as the estimate leaves that much room (bwe::video_pacing_factor).
inline constexpr double kPacingFactor = 1.5;
// What may leave at once before pacing starts.
inline constexpr std::int64_t kPacerBurstUs = 5'000;
// The longest a packet should wait in the pacer.
inline constexpr std::int64_t kMaxPacerDelayUs = 300'000;
// No rate is paced slower than this, so one packet never waits long.
inline constexpr std::int64_t kMinPacingBps = 100'000;
// A rate under half of the highest set within kCutWindowUs is a cut. Video
// then pauses for kCutPauseUs: what went out at the old rate fills the
// link's queue, and audio alone lets it drain. For kCutHoldUs after the cut
// nothing is sent faster than the rate, and a further cut does not drop.
inline constexpr std::int64_t kCutWindowUs = 1'000'000;
inline constexpr std::int64_t kCutPauseUs = 300'000;
inline constexpr std::int64_t kCutHoldUs = 5'000'000;
// What book() gives for a packet that is dropped instead of sent: the first
// of a drop, and the others.
inline constexpr std::int64_t kDropStarts = -2;
inline constexpr std::int64_t kDropped = -1;
inline constexpr std::uint64_t kNoPts = UINT64_MAX;
// The longest a drop for a smaller picture waits for its keyframe.
inline constexpr std::int64_t kSizeDropMostUs = 1'000'000;

// The schedule alone: times in, times out (no clock of its own).
class PacingBudget {
 public:
  void set_rate(std::int64_t bps, std::int64_t now_us);
  std::int64_t rate() const { return rate_bps_; }
  // When a packet of `bytes` may leave, at `now_us` with `waiting_bytes` more
  // queued behind it; the packet is booked. kDropStarts, then kDropped: it
  // and what waited with it when the rate was cut go instead.
  // `pts`: the time of the frame the packet is of (kNoPts: not known).
  std::int64_t book(std::int64_t now_us, std::size_t bytes, std::size_t waiting_bytes,
                    std::uint64_t pts = kNoPts);
  // The most the queue in front should hold: what the rate sends in the
  // longest delay. When full, the encoder waits (and drops raw frames).
  std::size_t queue_bound() const;
  // How long `bytes` booked at `now_us` take to leave: at the rate while a
  // cut holds it, else within the longest delay.
  std::int64_t sending_time(std::int64_t now_us, std::size_t bytes) const;
  // The sent size changed to width x height; `halved`: the rate made it
  // smaller. What waits for the link, and what the encoder still hands over
  // of the old size, would then hold back the keyframe of the new size,
  // which replaces it. From `now_us` everything booked is dropped (with no
  // start of a drop reported: no keyframe is asked for, one is coming)
  // until a packet of that keyframe. A size change during the drop moves it
  // on to that size's keyframe. After kSizeDropMostUs without one the drop
  // ends as a cut's does, asking for a keyframe.
  void size_changed(std::int64_t now_us, int width, int height, bool halved);
  // The encoder made a keyframe of this size, whose packets carry `pts`.
  void keyframe_made(std::uint64_t pts, int width, int height);

 private:
  std::int64_t rate_bps_ = kMinPacingBps;
  std::int64_t free_at_us_ = 0;                 // when everything booked has left at the rate
  std::int64_t deadline_us_ = 0;                // while a long queue drains: when it must be gone
  std::int64_t high_bps_ = 0, high_at_us_ = 0;  // the highest rate set lately
  std::int64_t cut_at_us_ = -1;                 // the last cut; -1 none
  bool drop_pending_ = false;                   // the next booking drops what waits
  std::size_t drop_left_ = 0;                   // bytes of it still to drop
  std::int64_t size_drop_since_ = -1;           // a drop for a smaller picture; -1 none
  int size_drop_width_ = 0, size_drop_height_ = 0;
  std::uint64_t keep_from_pts_ = kNoPts;        // its keyframe's time, once made
};

// Keyframe requests of the remote. After a loss its receiver asks again and
// again until a keyframe arrives, and each keyframe an encoder makes at a low
// rate can take most of a second to leave the pacer, with the encoder waiting
// and the picture standing still. So the encoder holds a request that comes
// within this interval of the last keyframe it was asked for, and makes one
// keyframe for all it held once the interval is over: twice the time the
// last keyframe takes to leave (`leave_us`), within these bounds.
inline constexpr std::int64_t kKeyRequestSpacingUs = 300'000;
inline constexpr std::int64_t kMostKeyRequestSpacingUs = 1'500'000;
std::int64_t key_request_interval_us(std::int64_t leave_us);

// The encoders' hold on keyframe requests (a GstVideoEncoder property).
inline constexpr const char* kKeyRequestInterval = "min-force-key-unit-interval";

// The hold on an encoder (GstVideoEncoder's min-force-key-unit-interval),
// which the rates set from the size of its last keyframe. A keyframe the
// sender itself needs, after dropping packets, is made at once: the hold is
// lifted until the encoder made it.
class KeyHold {
 public:
  // Weak: the hold sits in probes on the encoder's own pads.
  explicit KeyHold(GstElement* encoder);
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  // The connection's thread.
  void set_interval(std::uint64_t ns);
  // Any thread: a keyframe now, past the hold.
  void refresh();
  // The encoder's streaming thread, at each keyframe (codec headers aside).
  void keyframe_made(std::size_t bytes);
  // The size of the last one; 0 before any (any thread).
  std::size_t keyframe_bytes() const { return keyframe_bytes_.load(std::memory_order_relaxed); }

 private:
  // Sets the encoder's hold, while there is an encoder.
  void set_property(std::uint64_t ns);
  GWeakRef encoder_;
  mutable std::mutex mu_;  // a leaf but for the encoder's object lock
  std::uint64_t interval_ns_ = 0;
  bool refreshing_ = false;
  std::atomic<std::size_t> keyframe_bytes_{0};
};

// A branch's pacer over GStreamer: a queue's output thread waits here.
class Pacer {
 public:
  Pacer() { g_weak_ref_init(&queue_, nullptr); }
  ~Pacer() { g_weak_ref_clear(&queue_); }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;
  // Sets the rate from the encoder's bitrate, and the watched queue's bound
  // to what it sends in the longest delay (any thread).
  void set_bitrate(int bps, double factor = kPacingFactor);
  // Ends every wait, now and later (any thread).
  void stop();
  // PacingBudget::size_changed and keyframe_made, now (any thread).
  void size_changed(int width, int height, bool halved);
  void keyframe_made(std::uint64_t pts, int width, int height);
  // Bytes that went through so far (any thread).
  std::uint64_t paced_bytes() const { return paced_bytes_.load(std::memory_order_relaxed); }
  // PacingBudget::sending_time now (any thread).
  std::int64_t sending_time(std::size_t bytes);
  // The queue's thread: waits until a packet of `bytes` may leave, or says
  // it is dropped instead (FirstDropped: the first of a drop).
  enum class Paced { Sent, Dropped, FirstDropped };
  Paced wait(std::size_t bytes, std::size_t waiting_bytes, std::uint64_t pts = kNoPts);

  // Paces what leaves `queue` (an element of the branch, whose thread waits).
  // Without the packets of a drop the frames after it cannot be decoded:
  // `on_drop` runs on the queue's thread as each drop begins.
  static void watch(GstElement* queue, const std::shared_ptr<Pacer>& pacer,
                    std::function<void()> on_drop = {});

 private:
  void bound_queue(std::size_t bytes);

  GWeakRef queue_;  // weak: the queue's probe holds the pacer
  std::mutex mu_;   // a leaf
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  PacingBudget budget_;
  std::atomic<std::uint64_t> paced_bytes_{0};
};

}  // namespace rtc_bridge::impl
