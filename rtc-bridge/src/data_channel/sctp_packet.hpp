#pragma once
// What the probes read of an SCTP packet (RFC 4960 section 3): a 12-byte
// common header (ports, verification tag, checksum), then chunks of type,
// flags and a 16-bit length, each padded to four bytes.
#include <cstddef>
#include <cstdint>

namespace rtc_bridge::impl::sctp {

inline constexpr std::size_t kCommonHeader = 12;
inline constexpr std::uint8_t kDataChunk = 0;
inline constexpr std::uint8_t kInitChunk = 1;
inline constexpr std::uint8_t kInitAckChunk = 2;
inline constexpr std::uint8_t kAbortChunk = 6;
inline constexpr std::uint8_t kShutdownAckChunk = 8;
inline constexpr std::uint8_t kErrorChunk = 9;
inline constexpr std::uint8_t kCookieEchoChunk = 10;
inline constexpr std::uint8_t kCookieAckChunk = 11;
inline constexpr std::uint8_t kShutdownCompleteChunk = 14;
inline constexpr std::uint8_t kAuthChunk = 15;
inline constexpr std::uint8_t kForwardTsnChunk = 192;
// The flag of an ABORT or SHUTDOWN COMPLETE whose tag is its sender's own
// (reflected from the packet it answers) rather than the receiver's.
inline constexpr std::uint8_t kReflectedTag = 0x01;

}  // namespace rtc_bridge::impl::sctp
