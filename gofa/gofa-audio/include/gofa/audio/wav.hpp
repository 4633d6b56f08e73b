#pragma once
// WAV tracks of meeting recordings: a 16-bit PCM mono writer whose 44-byte
// header stays valid while the file grows, and a reader back to 16 kHz mono.
//
// Beside it, `microphone.hpp` captures the microphone over PulseAudio. The reader accepts device
// rates only and bounds its output.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "gofa/audio/error.hpp"
#include "tavro/support/result.hpp"

namespace gofa::audio {

namespace impl {
struct WavWriterAccess;
}

// Most sample bytes a track holds: the whole file then ends one byte short of 4 GiB.
inline constexpr std::uint64_t kWavMaxDataBytes = 4'294'967'251ULL;
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kTrackRate = 16'000;

// One owner; not shared between threads.
class WavTrackWriter {
 public:
  static tavro::support::Result<WavTrackWriter, AudioError> create(const std::filesystem::path& path,
                                                                    std::uint32_t sample_rate);
  WavTrackWriter(WavTrackWriter&& other) noexcept;
  WavTrackWriter& operator=(WavTrackWriter&&) = delete;
  WavTrackWriter(const WavTrackWriter&) = delete;
  // Finishes an unfinished track; a failure is logged, not raised.
  ~WavTrackWriter();

  // Refuses a whole block that would pass the 4 GiB limit; the writer stays open.
  tavro::support::Result<void, AudioError> write_samples(std::span<const float> samples);
  // Patches the header, forces the file to disk and closes it; later calls succeed.
  tavro::support::Result<void, AudioError> finish();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  friend struct impl::WavWriterAccess;
  WavTrackWriter(std::filesystem::path path, int fd, std::uint32_t sample_rate);
  tavro::support::Result<void, AudioError> checkpoint();
  tavro::support::Result<void, AudioError> flush_buffer();
  tavro::support::Result<void, AudioError> patch_sizes();

  std::filesystem::path path_;
  int fd_ = -1;  // -1 once the file is gone
  std::vector<std::uint8_t> buffer_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t bytes_since_checkpoint_ = 0;
  std::uint32_t sample_rate_ = 0;
  bool finished_ = false;
};

// 1.0 -> 32767, -1.0 -> -32768; NaN and infinities -> 0.
std::int16_t to_pcm16(float x);

struct MonoSamples {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Any WAV file as mono f32 (channels averaged) at its own rate.
tavro::support::Result<MonoSamples, AudioError> read_wav_mono(const std::filesystem::path& path);
// A track as mono f32 at 16 kHz; files named other than .wav/.wave are refused.
tavro::support::Result<std::vector<float>, AudioError> decode_wav_track(const std::filesystem::path& path);

}  // namespace gofa::audio
