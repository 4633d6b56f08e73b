#pragma once
// AudioError: the error value of the audio library; text() is for logs.
#include <string>
#include <system_error>

namespace gofa::audio {

enum class AudioErrorKind { Io, MicrophoneUnavailable, Backend, Wav };

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Io;
  // Io: the operating system's error; empty for the library's own I/O refusals.
  std::error_code code;
  // The payload text; for Io it replaces the code's message when set.
  std::string detail;

  static AudioError io(std::error_code code) { return {AudioErrorKind::Io, code, {}}; }
  static AudioError io_other(std::string detail) { return {AudioErrorKind::Io, {}, std::move(detail)}; }
  static AudioError wav(std::string detail) { return {AudioErrorKind::Wav, {}, std::move(detail)}; }
  static AudioError backend(std::string detail) { return {AudioErrorKind::Backend, {}, std::move(detail)}; }
  static AudioError unavailable(std::string detail) {
    return {AudioErrorKind::MicrophoneUnavailable, {}, std::move(detail)};
  }

  std::string text() const;
};

}  // namespace gofa::audio
