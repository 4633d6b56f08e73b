#pragma once
// What a factory shares with the peer connections it made.
#include <atomic>
#include <string>
#include <vector>

namespace rtc_bridge::impl {

class MediaEngine;

struct FactoryCore {
  // Test option: local addresses for the ICE agent (and TCP candidates off).
  std::vector<std::string> ice_local_addresses;
  std::atomic<unsigned> next_pc{0};
  MediaEngine* media = nullptr;  // owned by the factory; outlives its connections
};

}  // namespace rtc_bridge::impl
