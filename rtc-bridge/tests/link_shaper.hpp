#pragma once
// Two network namespaces of the test's own (one for the far peer, one for the
// link between) and the shaped link itself: an Ethernet bridge in user space
// between two veth pairs that holds each frame for a rate, a queue and a fixed
// delay, per direction. This kernel has no netem queueing discipline, so the
// shaping is done here, where it can also report what every packet waited.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace rtc_bridge::test {

struct LinkFigures {
  std::uint64_t frames = 0, bytes = 0, dropped = 0;
  std::chrono::microseconds worst_wait{0};        // in the queue plus the delay
  std::chrono::microseconds worst_audio_wait{0};  // of RTP packets with the audio payload type
};

class ShapedLink {
 public:
  // Our end gets `near_address`, the far namespace's end `far_address` (/24).
  // RTP packets of `audio_payload_type` are also timed on their own.
  ShapedLink(std::string near_address, std::string far_address, int audio_payload_type);
  ~ShapedLink();
  // False (with a reason) when namespaces, veth pairs or packet sockets cannot be made here.
  bool up(std::string& why);

  // Both directions: bits per second, one-way delay and the queue's length in time.
  void shape(std::int64_t bps, std::chrono::milliseconds delay,
             std::chrono::milliseconds queue = std::chrono::milliseconds(400));
  // Figures since the last call, per direction (near to far, far to near).
  std::pair<LinkFigures, LinkFigures> take_figures();

  const std::string& far_namespace() const { return far_ns_; }

 private:
  struct Direction;
  void run();

  std::string near_address_, far_address_;
  int audio_payload_type_;
  std::string tag_, far_ns_, mid_ns_;
  bool made_ = false;
  int sockets_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::int64_t bps_ = 1'000'000;
  std::chrono::microseconds delay_{0}, queue_{400'000};
  LinkFigures figures_[2];
};

}  // namespace rtc_bridge::test
