#pragma once
// Two webrtcbin elements connected on loopback with nothing of the bridge in
// between: the baseline the bridge's figures are measured against.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace rtc_bridge::bench {

// Video from A to B: a moving, detailed picture (one of
// rtc_bridge::test::Picture) made at the camera's size, scaled by
// `videoscale` to this size and sent at this frame rate through VP8 with
// the bridge's encoder settings at a fixed bitrate.
struct RawVideo {
  int width = 426, height = 240, fps = 20, bitrate = 120'000;
  int picture = 0;
  int camera_width = 0, camera_height = 0;  // 0: the sent size
};

// Audio both ways: each end sends Opus at the bridge's microphone bitrate,
// of pink noise (sound that fills the bitrate, as speech does) or silence,
// and decodes what arrives.
struct RawAudio {
  bool sound = true;
  int bitrate = 32'000;
};

struct RawVideoFigures {
  double frames_per_second = 0;  // decoded at B
  double bits_per_second = 0;    // RTP received at B
};

class RawPair {
 public:
  explicit RawPair(std::optional<RawVideo> video = std::nullopt,
                   std::optional<RawAudio> audio = std::nullopt);
  ~RawPair();
  // Negotiates a data channel (id 0) and waits until both ends are open.
  bool connect();
  // Sends `total` bytes from A to B in messages of at most `chunk` bytes and
  // waits until B has received them all.
  bool transfer(std::size_t total, std::size_t chunk);
  // With video: sends it for `warm_up` and then `span`, measured over `span`.
  RawVideoFigures send_video(std::chrono::milliseconds warm_up, std::chrono::milliseconds span);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace rtc_bridge::bench
