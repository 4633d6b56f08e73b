#include "codecs/video_format.hpp"

#include <algorithm>
#include <cctype>

namespace rtc_bridge {
namespace {

std::string param(const SdpVideoFormat& f, const std::string& key, const std::string& fallback) {
  auto it = f.parameters.find(key);
  return it == f.parameters.end() ? fallback : it->second;
}

// The profile part of profile-level-id: profile_idc and the constraint flags that matter.
std::string h264_profile(const SdpVideoFormat& f) {
  std::string id = param(f, "profile-level-id", "42e01f");
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (id.size() != 6) return id;
  const std::string idc = id.substr(0, 2);
  const int iop = std::stoi(id.substr(2, 2), nullptr, 16);
  // Constrained baseline: baseline with constraint_set1, or main-compatible flags.
  if ((idc == "42" || idc == "4d" || idc == "58") && (iop & 0x40)) return "cb";
  return idc;
}

}  // namespace

VideoCodecType CodecTypeFromFormatName(std::string_view name) {
  if (name == "VP8") return VideoCodecType::Vp8;
  if (name == "VP9") return VideoCodecType::Vp9;
  if (name == "AV1") return VideoCodecType::Av1;
  if (name == "H264") return VideoCodecType::H264;
  if (name == "H265" || name == "HEVC") return VideoCodecType::H265;
  return VideoCodecType::Generic;
}

// ASCII only: protocol tokens must compare the same under any process locale.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool SameCodecName(std::string_view a, std::string_view b) {
  auto hevc = [](std::string_view n) { return iequals(n, "H265") || iequals(n, "HEVC"); };
  return iequals(a, b) || (hevc(a) && hevc(b));
}

bool IsSameCodec(const SdpVideoFormat& a, const SdpVideoFormat& b) {
  if (!iequals(a.name, b.name)) return false;
  if (iequals(a.name, "H264"))
    return h264_profile(a) == h264_profile(b) &&
           param(a, "packetization-mode", "0") == param(b, "packetization-mode", "0");
  if (iequals(a.name, "VP9")) return param(a, "profile-id", "0") == param(b, "profile-id", "0");
  if (iequals(a.name, "AV1")) return param(a, "profile", "0") == param(b, "profile", "0");
  return true;
}

bool IsCodecInList(const SdpVideoFormat& format, const std::vector<SdpVideoFormat>& list) {
  return std::any_of(list.begin(), list.end(), [&](const SdpVideoFormat& f) { return IsSameCodec(f, format); });
}

std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& list,
                                                       const SdpVideoFormat& format) {
  std::vector<const SdpVideoFormat*> by_name;
  for (const auto& f : list) {
    if (IsSameCodec(f, format)) return f;
    if (iequals(f.name, format.name)) by_name.push_back(&f);
  }
  if (by_name.size() == 1) return *by_name[0];
  return std::nullopt;
}

}  // namespace rtc_bridge
