// Decoding a crafted WAV file either fails with an error or yields at most the
// samples its bytes can hold, resampled from a device rate to 16 kHz: never
// more than twice the file's length in samples, whatever its header says.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gofa/audio/wav.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path path = [] {
    fs::path p =
        fs::temp_directory_path() / ("gofa-wav-fuzz-" + std::to_string(::getpid()) + ".wav");
    std::atexit([] {
      std::error_code ec;
      fs::remove(
          fs::temp_directory_path() / ("gofa-wav-fuzz-" + std::to_string(::getpid()) + ".wav"), ec);
    });
    return p;
  }();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto mono = gofa::audio::read_wav_mono(path);
  if (mono &&
      (mono->sample_rate < 8'000 || mono->sample_rate > 384'000 || mono->samples.size() > size))
    std::abort();
  auto track = gofa::audio::decode_wav_track(path);
  if (track.ok() != mono.ok()) std::abort();
  if (track && track->size() > 2 * size + 1) std::abort();
  return 0;
}
