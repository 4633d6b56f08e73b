/*
 * Turns an AudioError into one log line: a prefix chosen by kind, then the detail, or for Io
 * without a detail the message of its error code.
 */
#include "gofa/audio/error.hpp"

#include <fmt/format.h>

namespace gofa::audio {

std::string AudioError::text() const {
  switch (kind) {
    case AudioErrorKind::Io: return fmt::format("I/O error: {}", detail.empty() ? code.message() : detail);
    case AudioErrorKind::MicrophoneUnavailable: return fmt::format("Microphone input is unavailable: {}", detail);
    case AudioErrorKind::Backend: return fmt::format("Audio backend error: {}", detail);
    case AudioErrorKind::Wav: return fmt::format("WAV error: {}", detail);
  }
  return "unknown audio error";
}

}  // namespace gofa::audio
