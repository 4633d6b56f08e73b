// Ranking of camera modes: frame rate first, then covering the requested
// size with the least excess, then the cheapest conversion.
#include <tuple>

#include "qev/media/camera_mode.hpp"

namespace qev::media {
namespace {

// Describes the known pixel codes in one table and ranks capture modes with it. rank_camera_modes
// builds a tuple for each usable mode and keeps the smallest, so an earlier element outweighs all
// later ones. Modes with an unlisted code or a zero side are skipped, and if none is left the
// result is empty.
struct CodeInfo {
  std::uint32_t code;
  std::string_view name;
  std::uint32_t cost;
  CameraFormat format;
};

constexpr CodeInfo kCodes[] = {
    {fourcc('Y', 'U', '1', '2'), "i420", 0, CameraFormat::I420},
    {fourcc('Y', 'V', '1', '2'), "yv12", 0, CameraFormat::Yv12},
    {fourcc('N', 'V', '1', '2'), "nv12", 1, CameraFormat::Nv12},
    {fourcc('N', 'V', '2', '1'), "nv21", 1, CameraFormat::Nv21},
    {fourcc('Y', 'U', 'Y', 'V'), "yuyv", 2, CameraFormat::Yuyv},
    {fourcc('U', 'Y', 'V', 'Y'), "uyvy", 2, CameraFormat::Uyvy},
    {fourcc('G', 'R', 'E', 'Y'), "grey", 3, CameraFormat::Grey},
    {fourcc('M', 'J', 'P', 'G'), "mjpeg", 4, CameraFormat::Mjpeg},
    {fourcc('J', 'P', 'E', 'G'), "mjpeg", 4, CameraFormat::Mjpeg},
};

const CodeInfo* info_of(std::uint32_t code) {
  for (const auto& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

}  // namespace

std::string_view mode_codec_name(std::uint32_t code) {
  const auto* i = info_of(code);
  return i ? i->name : "grey";
}

std::optional<CameraFormat> camera_format_of(std::uint32_t code) {
  const auto* i = info_of(code);
  if (!i) return std::nullopt;
  return i->format;
}

// Rounds to the nearest whole rate: 1001/30000 gives (30000 + 500) / 1001 = 30. A zero numerator
// gives 0, which the ranking places in the best rate class.
std::uint32_t fps_of_interval(std::uint32_t numerator, std::uint32_t denominator) {
  if (numerator == 0) return 0;
  return std::uint32_t((std::uint64_t(denominator) + numerator / 2) / numerator);
}

std::optional<CameraMode> rank_camera_modes(std::span<const CameraMode> modes, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps) {
  using Key = std::tuple<int, bool, std::int64_t, std::uint32_t, std::size_t>;
  std::optional<Key> best_key;
  std::optional<CameraMode> best;
  const std::int64_t wanted_area = std::int64_t(std::uint64_t(width) * height);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& m = modes[i];
    const auto* info = info_of(m.fourcc);
    if (!info || m.width == 0 || m.height == 0) continue;
    const int rate_class = (m.fps >= fps || m.fps == 0) ? 0 : (m.fps < 10 ? 2 : 1);
    const bool short_mode = m.width < width || m.height < height;
    const std::int64_t area = std::int64_t(std::uint64_t(m.width) * m.height);
    // For a request of 1280x720, 1920x1080 has a distance of 1152000 and 640x480 one of 614400,
    // yet the larger mode wins because short_mode is compared first.
    const std::int64_t distance = short_mode ? wanted_area - area : area - wanted_area;
    // The index comes last, so of otherwise equal modes the one listed earlier is kept.
    Key key{rate_class, short_mode, distance, info->cost, i};
    if (!best_key || key < *best_key) {
      best_key = key;
      best = m;
    }
  }
  return best;
}

}  // namespace qev::media
