#pragma once
// The capture library's status value and the errors of the frame path.
#include <cstdint>
#include <string>
#include <string_view>

namespace qev::capture {

// How a capture call or run ended. Failed carries a lower-case code such as
// "screen-thumbnail-unavailable"; the application shows its own sentence.
struct CaptureStatus {
  enum class Kind : std::uint8_t { Stopped, SourceUnavailable, Busy, Failed };
  Kind kind = Kind::Stopped;
  std::string code;  // Failed only

  static CaptureStatus stopped() { return {Kind::Stopped, {}}; }
  static CaptureStatus source_unavailable() { return {Kind::SourceUnavailable, {}}; }
  static CaptureStatus busy() { return {Kind::Busy, {}}; }
  static CaptureStatus failed(std::string code) { return {Kind::Failed, std::move(code)}; }

  // "stopped", "source-unavailable", "busy" or the failure code.
  std::string text() const;
  bool operator==(const CaptureStatus&) const = default;
};

// Kinds in their fixed order: the position decides the code (capture_error_code).
enum class CaptureErrorKind : std::uint8_t {
  NoDisplay = 0,
  DisplayUnreachable = 1,
  ProtocolError = 2,
  UnsupportedVisual = 3,
  ConnectionLost = 4,
  Message = 5,
  UnknownWindow = 6,
  UnknownMonitor = 7,
  CurtainRefusesMonitor = 8,
  Busy = 9,
  FrameTooLarge = 10,
};

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::Message;
  std::string message;  // Message only, English

  static CaptureError msg(std::string text) { return {CaptureErrorKind::Message, std::move(text)}; }
  static CaptureError too_large() { return {CaptureErrorKind::FrameTooLarge, {}}; }
  // The message for Message, else the code.
  std::string text() const;
  bool operator==(const CaptureError&) const = default;
};

// "no-display", "display-unreachable", "x11-protocol-error", ... "frame-too-large".
std::string_view capture_error_code(const CaptureError& error);

}  // namespace qev::capture
