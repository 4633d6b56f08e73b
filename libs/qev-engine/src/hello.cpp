#include "qev/engine/hello.hpp"

#include <algorithm>
#include <string_view>

namespace qev::engine {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_ascii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool decodes(const std::optional<std::vector<proto::VideoCodec>>& decoders, proto::VideoCodec c) {
  return decoders && std::find(decoders->begin(), decoders->end(), c) != decoders->end();
}

template <class Pred>
void to_front(std::vector<rtc::CodecCapability>& entries, Pred pred) {
  std::stable_partition(entries.begin(), entries.end(), pred);
}

bool is_codec(const rtc::CodecCapability& e, rtc::VideoCodec c) { return rtc::video_codec_from_mime(e.mime_type) == c; }

}  // namespace

bool is_vp9_profile0(const rtc::CodecCapability& entry) {
  if (!is_codec(entry, rtc::VideoCodec::Vp9)) return false;
  if (!entry.sdp_fmtp_line) return true;
  std::string_view line = *entry.sdp_fmtp_line;
  while (true) {
    const auto semi = line.find(';');
    const std::string_view piece = line.substr(0, semi);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (same_ascii(trim(piece.substr(0, eq)), "profile-id")) return trim(piece.substr(eq + 1)) == "0";
    }
    if (semi == std::string_view::npos) return true;
    line.remove_prefix(semi + 1);
  }
}

std::vector<rtc::CodecCapability> screen_codec_preferences(std::vector<rtc::CodecCapability> entries,
                                                           const std::optional<std::vector<proto::VideoCodec>>& decoders,
                                                           bool every_viewer_decodes_av1, unsigned processors) {
  to_front(entries, [](const auto& e) { return is_codec(e, rtc::VideoCodec::Vp8); });
  if (every_viewer_decodes_av1 && processors >= 8 && decodes(decoders, proto::VideoCodec::Av1))
    to_front(entries, [](const auto& e) { return is_codec(e, rtc::VideoCodec::Av1); });
  if (decodes(decoders, proto::VideoCodec::Vp9)) to_front(entries, [](const auto& e) { return is_vp9_profile0(e); });
  return entries;
}

std::vector<proto::VideoCodec> decodable_codecs(const std::vector<rtc::CodecCapability>& entries) {
  std::vector<proto::VideoCodec> out;
  for (const auto& e : entries) {
    auto c = rtc::video_codec_from_mime(e.mime_type);
    if (!c) continue;
    // Both enums name the same codecs in the same order.
    const auto codec = static_cast<proto::VideoCodec>(*c);
    if (std::find(out.begin(), out.end(), codec) == out.end()) out.push_back(codec);
  }
  return out;
}

}  // namespace qev::engine
