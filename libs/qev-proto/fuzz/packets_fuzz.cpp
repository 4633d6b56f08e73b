// Annotation packets: decode, and a decoded packet encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qev/proto/packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto p = qev::proto::AnnotationPacket::decode(bytes);
  if (!p.ok() || !p->has_value()) return 0;
  auto written = (*p)->encode();
  if (!written.ok() || !std::equal(written->begin(), written->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
