#pragma once
// Two webrtcbin elements connected on loopback with nothing of the bridge in
// between: the baseline the bridge's figures are measured against.
#include <cstddef>
#include <memory>

namespace rtc_bridge::bench {

class RawPair {
 public:
  RawPair();
  ~RawPair();
  // Negotiates a data channel (id 0) and waits until both ends are open.
  bool connect();
  // Sends `total` bytes from A to B in messages of at most `chunk` bytes and
  // waits until B has received them all.
  bool transfer(std::size_t total, std::size_t chunk);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace rtc_bridge::bench
