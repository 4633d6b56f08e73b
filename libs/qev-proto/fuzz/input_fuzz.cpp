// Remote-input frames: decode, re-encode, and feed the held-input record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qev/proto/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = qev::proto::ControlInputFrame::decode(text);
  if (!f.ok()) return 0;
  auto written = f->encode();
  if (!written.ok()) std::abort();  // a decoded frame is valid, so it must encode
  auto back = qev::proto::ControlInputFrame::decode(*written);
  if (!back.ok() || !(back.value() == f.value())) std::abort();
  qev::proto::HeldInputState state;
  (void)state.apply(f->input);
  return 0;
}
