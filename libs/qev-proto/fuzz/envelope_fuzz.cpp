// Any frame either decodes to an envelope that writes and reads back the same,
// or is refused; nothing crashes, hangs or grows without bound.
#include <cstdint>
#include <string_view>

#include "envelope_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qev::proto::fuzz::round_trip_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
