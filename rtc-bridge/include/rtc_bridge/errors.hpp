#pragma once
// Errors that cross the bridge boundary.
//
// Asynchronous results carry an `RtcError` record. Synchronous operations that
// can fail return `Fallible<T>`, whose error is one message text in one of two
// fixed layouts that the backend decodes:
//   - `rtc_error_text`: 8 hex digits type, 8 detail, 2 SCTP flag, 4 SCTP cause,
//     then the message (exactly 22 characters mean an empty message);
//   - `sdp_parse_error_text`: 8 hex digits of the offending line's byte length,
//     the line, then the description.
// Pixel conversions fail with "libyuv error: <code>", `current_direction` with
// "Bad optional access".
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/support/result.hpp"

namespace rtc_bridge {

// Numbering of the WebRTC error types the backend expects.
enum class RtcErrorType : std::uint32_t {
  None = 0,
  UnsupportedOperation = 1,
  UnsupportedParameter = 2,
  InvalidParameter = 3,
  InvalidRange = 4,
  SyntaxError = 5,
  InvalidState = 6,
  InvalidModification = 7,
  NetworkError = 8,
  ResourceExhausted = 9,
  InternalError = 10,
  OperationErrorWithData = 11,
};

enum class RtcErrorDetail : std::uint32_t {
  None = 0,
  DataChannelFailure = 1,
  DtlsFailure = 2,
  FingerprintFailure = 3,
  SctpFailure = 4,
  SdpSyntaxError = 5,
  HardwareEncoderNotAvailable = 6,
  HardwareEncoderError = 7,
};

struct RtcError {
  RtcErrorType type = RtcErrorType::None;
  std::string message;
  RtcErrorDetail detail = RtcErrorDetail::None;
  bool has_sctp_cause_code = false;
  std::uint16_t sctp_cause_code = 0;

  bool ok() const { return type == RtcErrorType::None; }
  static RtcError success() { return {}; }
  static RtcError make(RtcErrorType type, std::string message) {
    RtcError e;
    e.type = type;
    e.message = std::move(message);
    return e;
  }
};

// The fixed-width text form described above.
std::string rtc_error_text(const RtcError& error);
// The SDP parse error text form described above.
std::string sdp_parse_error_text(std::string_view line, std::string_view description);

// The message of a failed synchronous operation.
struct BridgeFailure {
  std::string message;
};

template <class T>
using Fallible = tavro::support::Result<T, BridgeFailure>;

inline tavro::support::Err<BridgeFailure> fail(const RtcError& error) {
  return tavro::support::err(BridgeFailure{rtc_error_text(error)});
}
inline tavro::support::Err<BridgeFailure> fail_text(std::string message) {
  return tavro::support::err(BridgeFailure{std::move(message)});
}

}  // namespace rtc_bridge
