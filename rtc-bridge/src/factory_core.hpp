#pragma once
// What a factory shares with the peer connections it made: the test options,
// the audio device and its glue, and the codec choices.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace rtc_bridge {
class VideoEncoderFactory;
class VideoDecoderFactory;
}  // namespace rtc_bridge

namespace rtc_bridge::impl {

class MediaEngine;
class AdmProxy;

struct FactoryCore {
  FactoryCore();
  ~FactoryCore();
  // Test option: local addresses for the ICE agent (and TCP candidates off).
  std::vector<std::string> ice_local_addresses;
  std::atomic<unsigned> next_pc{0};
  std::shared_ptr<AdmProxy> adm;
  std::shared_ptr<MediaEngine> media;
  std::unique_ptr<VideoEncoderFactory> encoders;
  std::unique_ptr<VideoDecoderFactory> decoders;
};

}  // namespace rtc_bridge::impl
