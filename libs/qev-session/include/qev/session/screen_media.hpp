#pragma once
// The local screen track on the screen transceiver of every peer connection,
// with a codec order that suits each viewer and sender limits that split one
// bandwidth budget over the viewers; re-applied every 2 s while sharing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev/session/module_context.hpp"
#include "qev/session/share_rules.hpp"

namespace qev::session {

inline constexpr Nanos kScreenReapplyInterval = 2 * kSecond;
inline constexpr std::uint64_t kScreenBudget = 30'000'000;
inline constexpr std::uint64_t kScreenPeerCeiling = 20'000'000;
inline constexpr std::uint64_t kBitsPerFrame = 666'000;
inline constexpr std::uint64_t kReferenceArea = 921'600;

enum class ShareQuality : std::uint8_t { Detail = 0, Motion = 1 };

struct ShareMediaEvent {
  struct FrameRate {
    std::uint64_t fps = 0;
    bool operator==(const FrameRate&) const = default;
  };
  struct StepFailed {
    std::uint64_t request = 0;
    bool operator==(const StepFailed&) const = default;
  };
  struct Stopped {
    std::uint64_t request = 0;
    bool operator==(const Stopped&) const = default;
  };
  std::variant<FrameRate, StepFailed, Stopped> value;
  bool operator==(const ShareMediaEvent&) const = default;
};

// VP9 whose fmtp line names no profile or profile 0.
bool is_vp9_profile0(const rtc::CodecCapability& codec);
// VP8 first; AV1 first when every peer decodes it on a machine with more than
// 7 logical processors and this peer does; VP9 profile 0 first when this peer
// decodes VP9. Each move keeps the order on both sides.
std::vector<rtc::CodecCapability> screen_codec_order(const std::vector<rtc::CodecCapability>& local,
                                                     const std::optional<proto::Caps>& caps, bool all_av1,
                                                     unsigned cores);

struct ScreenMedia {
  std::shared_ptr<rtc::LocalTrack> track;
  bool reapply_due = false;
  SessionTime reapply_at = 0;
  std::map<std::string, std::vector<rtc::CodecCapability>, std::less<>> applied_codecs;
  ShareQuality quality = ShareQuality::Detail;
  bool paused = false;
  std::uint64_t request_token = 0;
  unsigned cores = 1;  // logical processors
  std::vector<ShareMediaEvent> events;

  void apply(ModuleContext& ctx, const ShareRules& rules);
  void detach(ModuleContext& ctx);
};

}  // namespace qev::session
