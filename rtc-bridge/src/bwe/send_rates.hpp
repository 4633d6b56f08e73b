#pragma once
// Pure helpers around the estimate: its split over a connection's encoders and
// the reading of a peer's REMB message.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rtc_bridge::bwe {

struct EncoderShare {
  bool audio = false;
  std::int64_t max_bps = 0;
  // What the encoder sent over the last second or so; negative: not known yet.
  std::int64_t used_bps = -1;
};

// The lowest rate a video encoder is given while the estimate allows any.
inline constexpr std::int64_t kVideoFloorBps = 30'000;
// Where each video encoder starts before the estimate knows the path.
inline constexpr std::int64_t kVideoStartBps = 300'000;

// Splits `target` over the encoders: audio first, each up to its maximum, then
// video in proportion to the maximums, none above its own maximum nor above
// twice what it used lately (at least the floor; the start rate while that
// is not known): what one cannot take or does not use (an idle screen
// sending black frames) goes to the others.
// The result is in the order of `encoders`.
std::vector<std::int64_t> split_target(std::int64_t target, std::span<const EncoderShare> encoders);

// How much faster than their encoders' bitrates video is paced: up to 1.5
// times where the estimate leaves that room above them (their maximums hold
// them lower), down to 1.1 times where the estimate itself holds them: the
// path has no room for faster bursts, which would queue there ahead of the
// audio instead of in the pacer. `split` is split_target's result.
inline constexpr double kLeastPacingFactor = 1.1, kMostPacingFactor = 1.5;
double video_pacing_factor(std::int64_t target, std::span<const EncoderShare> encoders,
                           std::span<const std::int64_t> split);

// How many times a video's width and height are halved to be encoded at
// `bps`: under about half a bit per pixel and second (500 kbit/s for 720p)
// an encoder drops frames for seconds, above all after a cut, and the
// keyframe that follows the cut takes more than a second's worth. `current`
// halvings go down at once where the rate asks for it, and up one at a time
// only with room to spare (`may_grow`: the last change was a while ago), so
// that a rate near a limit does not switch sizes back and forth. No halving
// leaves fewer pixels than 320 × 180: smaller pictures say too little to
// be worth their keyframe.
inline constexpr double kLeastBitsPerPixel = 0.55, kGrowRoom = 1.3;
inline constexpr int kMostHalvings = 2;
inline constexpr std::int64_t kLeastHalvedPixels = 320 * 180;
int video_halvings(std::int64_t bps, std::int64_t pixels, int current, bool may_grow);

// A video sender's halvings over time. They go down at once, and up one at
// a time only once the rate had video_halvings' room to grow (enough for the
// bigger size's keyframe) all through a `hold` (its lowest rate counts): an
// estimate that swings around a limit would otherwise switch the size back
// and forth, with a keyframe that holds the link up each time.
inline constexpr std::int64_t kHalvingsHoldUs = 5'000'000;
class HalvingsRule {
 public:
  explicit HalvingsRule(std::int64_t hold_us) : hold_us_(hold_us) {}
  // The halvings for a frame of `pixels` sent at `bps` at `now_us`.
  int update(std::int64_t bps, std::int64_t pixels, std::int64_t now_us);

 private:
  void change(int halvings, std::int64_t now_us);

  std::int64_t hold_us_;
  int current_ = 0;
  std::int64_t window_start_us_ = 0;  // the last change, or the end of the last full window
  std::int64_t window_low_bps_ = INT64_MAX;  // the lowest rate since, the change's own left out
};

// Steps of a camera's sent size for what its encoder does with the picture,
// as a quality scaler does: a detailed, moving picture can be more than the
// encoder fits into its rate at a size the rate alone allows, and it then
// drops frames. Over each `window` of frames taken in, more than a tenth
// dropped takes a step down (three quarters of the width and height); a
// size that has dropped next to nothing for `up_hold` gets a step back. The
// first window of each size is not judged: its keyframe costs drops of any
// picture. A step up whose first window dropped again goes back down and
// doubles the hold before the next try (up to eight times), so that a
// picture at the edge of a size does not switch back and forth.
inline constexpr std::int64_t kQualityWindowUs = 2'000'000, kQualityUpHoldUs = 10'000'000;
inline constexpr int kMostQualitySteps = 4;
inline constexpr double kQualityStep = 0.75;
inline constexpr std::int64_t kLeastSteppedPixels = 160 * 90;
class QualitySteps {
 public:
  QualitySteps(std::int64_t window_us, std::int64_t up_hold_us)
      : window_us_(window_us), up_hold_us_(up_hold_us), hold_us_(up_hold_us) {}
  // The steps for a frame of `pixels` (before the steps) at `now_us`, from
  // the encoder's counts so far: frames taken in and frames it made.
  int update(std::uint64_t taken, std::uint64_t made, std::int64_t pixels, std::int64_t now_us);
  int steps() const { return steps_; }
  // The factor of the width and height at `steps`.
  static double factor(int steps);

 private:
  void step(int by, std::int64_t now_us);

  std::int64_t window_us_, up_hold_us_, hold_us_;
  int steps_ = 0;
  bool probing_ = false;   // the last step was up, and its first judged window is not over
  bool settling_ = false;  // the window under way is a new size's first: not judged
  std::int64_t window_start_us_ = -1, changed_us_ = 0;
  std::uint64_t window_taken_ = 0, window_made_ = 0;
};

// How often the transport-wide feedback on what arrives goes out: every
// 50 ms where video arrives (at 100 kbit/s or more), which the estimator
// needs to follow a camera's link; below that (an audio call, with at most
// an idle camera's keep-alive frames) every 250 ms, as real peers pace it at
// such rates, where feedback every 50 ms cost a third as much as the audio.
inline constexpr std::int64_t kLeastFeedbackUs = 50'000, kMostFeedbackUs = 250'000;
inline constexpr std::int64_t kFullFeedbackBps = 100'000;
std::int64_t feedback_interval_us(std::int64_t received_bps);

// The bitrate of a REMB message's feedback control information (after the
// common feedback header: "REMB", the SSRC count, exponent and mantissa, the
// SSRCs); nothing when the bytes are not one.
std::optional<std::int64_t> parse_remb(std::span<const std::uint8_t> fci);

}  // namespace rtc_bridge::bwe
