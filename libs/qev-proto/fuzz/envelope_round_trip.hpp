#pragma once
// The envelope fuzz target's check, shared with the test that its seeds reach
// the writer: a frame is refused, or decodes; an envelope that decodes and
// passes the outbound checks writes a text that reads back the same envelope
// and writes again byte for byte. Any disagreement aborts.
#include <cstdlib>
#include <string_view>

#include "qev/proto/envelope.hpp"

namespace qev::proto::fuzz {

enum class EnvelopeReach { Refused = 0, Decoded = 1, Written = 2 };

inline EnvelopeReach round_trip_envelope(std::string_view text) {
  (void)Envelope::read_json(text);
  auto e = Envelope::decode(text);
  if (!e.ok()) return EnvelopeReach::Refused;
  auto written = e->to_json();
  if (!written.ok()) return EnvelopeReach::Decoded;
  auto back = Envelope::read_json(*written);
  if (!back.ok() || !(back.value() == e.value())) std::abort();
  auto again = back->to_json();
  if (!again.ok() || *again != *written) std::abort();
  return EnvelopeReach::Written;
}

}  // namespace qev::proto::fuzz
