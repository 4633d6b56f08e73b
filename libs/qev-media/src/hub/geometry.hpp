#pragma once
// Output size and source rectangle of a packet: screens are fitted inside the
// target, cameras cover it with a centred crop.
#include <cstdint>

#include "qev/media/frame_hub.hpp"
#include "qev/media/scaler.hpp"

namespace qev::media::impl {

struct PacketGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SourceRect rect;
};

PacketGeometry packet_geometry(FrameKind kind, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                               std::uint32_t th);

}  // namespace qev::media::impl
