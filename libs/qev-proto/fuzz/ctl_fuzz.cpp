// Any control frame decodes or is refused; a decoded message that encodes
// must decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qev/proto/ctl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qev::proto::CtlMessage::decode(text);
  if (!m.ok() || !m->has_value()) return 0;
  auto written = (*m)->encode();
  if (!written.ok()) return 0;
  auto back = qev::proto::CtlMessage::decode(*written);
  if (!back.ok() || !back->has_value() || !(**back == **m)) std::abort();
  return 0;
}
