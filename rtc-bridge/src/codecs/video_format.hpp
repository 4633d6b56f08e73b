#pragma once
// Video formats as the negotiation names them (a codec name and its format
// parameters), with the comparisons the encoder and decoder choices use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc_bridge {

struct SdpVideoFormat {
  std::string name;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> scalability_modes;
  bool operator==(const SdpVideoFormat& o) const { return name == o.name && parameters == o.parameters; }
};

// The codec types the pass-through path knows: 0 generic, 1 VP8, 2 VP9, 3 AV1, 4 H264, 5 H265.
enum class VideoCodecType : std::int32_t { Generic = 0, Vp8 = 1, Vp9 = 2, Av1 = 3, H264 = 4, H265 = 5 };
// Exact, case-sensitive: "VP8", "VP9", "AV1", "H264", "H265" and "HEVC"; anything else is Generic.
VideoCodecType CodecTypeFromFormatName(std::string_view name);

bool iequals(std::string_view a, std::string_view b);
// Same codec name ignoring case, H265 and HEVC being one.
bool SameCodecName(std::string_view a, std::string_view b);
// Same codec: name ignoring case and the parameters that tell profiles apart
// (H.264 profile and packetization mode, VP9 and AV1 profile).
bool IsSameCodec(const SdpVideoFormat& a, const SdpVideoFormat& b);
bool IsCodecInList(const SdpVideoFormat& format, const std::vector<SdpVideoFormat>& list);
// The entry of `list` that is the same codec as `format`, or the only one of its name.
std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& list,
                                                       const SdpVideoFormat& format);

}  // namespace rtc_bridge
