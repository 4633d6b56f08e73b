#pragma once
// The bridge reports failures of synchronous operations as one text in a fixed
// layout, and those of asynchronous ones as a record; both end up as a
// `NativeError` that the RTC layer turns into an `RtcError`.
#include <optional>
#include <string>
#include <string_view>

#include "qev/rtc/error.hpp"
#include "rtc_bridge/errors.hpp"

namespace qev::rtc::native {

// The record in a bridge error text: 8 hex digits of error type, 8 of detail,
// 2 of the SCTP flag, 4 of the SCTP cause, then the message. Nothing when the
// text is not in that layout. Types outside 1..11 and details outside 1..7 read as 0.
std::optional<rtc_bridge::RtcError> decode_native_error(std::string_view text);

// InvalidState for the stack's invalid-state type, Internal for every other.
NativeError classify_native_error(const rtc_bridge::RtcError& error);

// A bridge failure text: decoded and classified, or Internal with the whole text.
NativeError native_error_of_text(std::string_view text);

struct SdpParseError {
  std::string line;
  std::string description;
};
// 8 hex digits of the line's byte length, the line, then the description.
// A length beyond the text takes what is there.
SdpParseError decode_sdp_parse_error(std::string_view text);

}  // namespace qev::rtc::native
