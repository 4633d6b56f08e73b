// The manifest decoder over arbitrary bytes: it must refuse or decode, never crash.
#include <cstdint>
#include <string_view>

#include "qev/meeting_package/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qev::meeting_package::decode_manifest(text);
  return 0;
}
