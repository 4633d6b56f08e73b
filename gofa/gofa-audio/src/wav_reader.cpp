#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "gofa/audio/wav.hpp"
#include "tavro/audio_resample/resampler.hpp"
#include "tavro/support/text.hpp"

namespace gofa::audio {
namespace {

using tavro::support::err;

// Bounds on outside files: the rates real audio devices use (a rate far above
// them makes the resampler's kernel table huge, one far below multiplies the
// samples resampling makes), and no track holds more samples than a full
// 4 GiB file, before or after resampling.
constexpr int kMinRate = 8'000;
constexpr int kMaxRate = 384'000;
constexpr std::uint64_t kMaxSamples = kWavMaxDataBytes / 2;
constexpr sf_count_t kChunkFrames = 16'384;

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

AudioError sndfile_error(SNDFILE* f) {
  if (sf_error(f) == SF_ERR_SYSTEM)
    return AudioError::io(std::error_code(errno ? errno : EIO, std::generic_category()));
  return AudioError::wav(sf_strerror(f));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The text after the last dot of the file name, unless that dot starts it.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// With `resample_to`, a file whose resampled form would hold more samples
// than a full track is refused before anything is read.
tavro::support::Result<MonoSamples, AudioError> read_mono(
    const std::filesystem::path& path, std::optional<std::uint32_t> resample_to) {
  // Opened here so that operating-system failures keep their errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(AudioError::io(std::error_code(errno, std::generic_category())));
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!file) {
    AudioError e = sndfile_error(nullptr);
    return err(std::move(e));
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
    return err(AudioError::wav("not a RIFF WAVE file"));
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const bool integer = sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8 ||
                       sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 ||
                       sub == SF_FORMAT_PCM_32;
  const bool floating = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  if (!integer && !floating) return err(AudioError::wav("unsupported sample format"));
  if (info.samplerate < kMinRate || info.samplerate > kMaxRate)
    return err(AudioError::wav("unsupported sample rate"));
  if (info.channels <= 0 || info.frames < 0) return err(AudioError::wav("malformed format chunk"));
  const auto channels = static_cast<std::size_t>(info.channels);
  if (static_cast<std::uint64_t>(info.frames) > kMaxSamples / channels)
    return err(AudioError::wav("track too long"));
  const auto rate = static_cast<std::uint64_t>(info.samplerate);
  if (resample_to &&
      (static_cast<std::uint64_t>(info.frames) * *resample_to + rate - 1) / rate > kMaxSamples)
    return err(AudioError::wav("track too long"));

  MonoSamples out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  out.samples.reserve(static_cast<std::size_t>(info.frames));
  std::vector<int> ints(integer ? static_cast<std::size_t>(kChunkFrames) * channels : 0);
  std::vector<float> floats(floating ? static_cast<std::size_t>(kChunkFrames) * channels : 0);
  // Integer samples arrive left-justified in 32 bits, so one scale fits every width.
  constexpr float kIntScale = 1.0F / 2147483648.0F;
  for (;;) {
    errno = 0;
    const sf_count_t got = integer ? sf_readf_int(file.get(), ints.data(), kChunkFrames)
                                   : sf_readf_float(file.get(), floats.data(), kChunkFrames);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const std::size_t base = static_cast<std::size_t>(f) * channels;
      auto sample = [&](std::size_t ch) {
        return integer ? static_cast<float>(ints[base + ch]) * kIntScale : floats[base + ch];
      };
      if (channels == 1) {
        out.samples.push_back(sample(0));
        continue;
      }
      float sum = -0.0F;
      for (std::size_t ch = 0; ch < channels; ++ch) sum += sample(ch);
      out.samples.push_back(sum / static_cast<float>(channels));
    }
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return err(sndfile_error(file.get()));
  return out;
}

}  // namespace

tavro::support::Result<MonoSamples, AudioError> read_wav_mono(const std::filesystem::path& path) {
  return read_mono(path, std::nullopt);
}

tavro::support::Result<std::vector<float>, AudioError> decode_wav_track(
    const std::filesystem::path& path) {
  if (auto ext = extension_of(path); ext && tavro::support::is_valid_utf8(*ext) &&
                                     !ascii_iequal(*ext, "wav") && !ascii_iequal(*ext, "wave"))
    return err(AudioError::wav(
        path.string() + " is not a WAV file (only WAV tracks can be decoded on this platform)"));
  auto mono = read_mono(path, kTrackRate);
  if (!mono) return err(std::move(mono).error());
  if (mono->sample_rate == kTrackRate) return std::move(mono->samples);
  return tavro::audio_resample::resample_buffer(mono->samples, mono->sample_rate, kTrackRate);
}

}  // namespace gofa::audio
