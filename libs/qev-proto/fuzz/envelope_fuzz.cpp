// Any frame either decodes to an envelope that writes and reads back the same,
// or is refused; nothing crashes, hangs or grows without bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qev/proto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qev::proto::Envelope::read_json(text);
  auto e = qev::proto::Envelope::decode(text);
  if (!e.ok()) return 0;
  (void)e->validate(qev::proto::EnvelopeDirection::Outbound);
  if (auto written = e->to_json(); written.ok()) {
    auto back = qev::proto::Envelope::read_json(*written);
    if (!back.ok() || !(back.value() == e.value())) std::abort();
  }
  return 0;
}
