#pragma once
// Why a single peer was refused or ended: the one-byte code of a `PeerFault`
// event and of a participant's `fault` in the view (255 for none). The
// application turns the code into its text; codes it does not know read as a
// failed connection, never as tampering.
#include <cstdint>

namespace qev::engine {

enum class PeerFaultCode : std::uint8_t {
  SdpUnsigned = 0,
  SdpSignatureInvalid = 1,
  IdentityChanged = 2,
  IceFailed = 3,
  IncompatibleVersion = 4,
  NegotiationFailed = 5,
  ProtocolViolation = 6,
  // The session holds a key for 64 participants who are all still present.
  IdentityPinsFull = 7,
};

inline constexpr std::uint8_t kNoPeerFault = 255;

constexpr std::uint8_t code(PeerFaultCode c) { return static_cast<std::uint8_t>(c); }

}  // namespace qev::engine
