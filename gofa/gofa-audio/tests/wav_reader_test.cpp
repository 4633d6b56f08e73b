/*
 * Feeds files built on the fly to the WAV reading side and checks the decoded samples, or the
 * error kind and text. The fixture owns a temporary folder; its helpers fill it either through
 * libsndfile, for many formats, or with hand-built 16-bit PCM bytes, for headers that claim
 * unusual rates or lengths. Tests call read_wav_mono for samples at the file's own rate, or
 * decode_wav_track for the 16 kHz track. The test values are mostly exact fractions of full scale,
 * so results can be compared for equality without a tolerance.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "gofa/audio/wav.hpp"
#include "tavro/audio_resample/resampler.hpp"

namespace gofa::audio {
namespace {

namespace fs = std::filesystem;

class WavReaderTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder, which TearDown deletes whole.
  fs::path dir = fs::temp_directory_path() / ("gofa-wavr-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Writes interleaved frames with libsndfile in the given format.
  fs::path write_sf(const std::string& name, int format, int rate, int channels,
                    const std::vector<float>& data) {
    const auto path = dir / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    // Out-of-range values saturate in the conversion to integer formats instead of wrapping, which
    // matters for input at full scale such as -1.0.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // libsndfile counts frames here, not values: 9,602 interleaved stereo values are 4,801 frames.
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size() / channels));
    sf_close(f);
    return path;
  }
  // The header of a 16-bit PCM mono file of `samples` samples.
  static std::vector<std::uint8_t> pcm16_header(std::uint32_t rate, std::uint32_t samples) {
    std::vector<std::uint8_t> b(44);
    // Copies the value in the host's byte order, which matches the little-endian fields of a WAV
    // file only on a little-endian machine.
    auto u32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    // The explicit length of 24 is needed because the literal holds zero bytes. It covers
    // everything up to the sample rate: a 16-byte format chunk, format 1 (PCM) and one channel.
    std::memcpy(b.data(), "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
    // The RIFF size leaves out the first 8 bytes of the file, so the 44-byte header counts as 36.
    // With 2,000 samples the field holds 4,036.
    u32(4, 36 + 2 * samples);
    u32(24, rate);
    u32(28, 2 * rate);
    // Two bytes per frame and 16 bits per sample, then the tag of the data chunk, whose size
    // follows at offset 40.
    std::memcpy(b.data() + 32, "\x02\0\x10\0data", 8);
    u32(40, 2 * samples);
    return b;
  }
  // That file, its samples all zero.
  static std::vector<std::uint8_t> pcm16_mono(std::uint32_t rate, std::uint32_t samples) {
    auto b = pcm16_header(rate, samples);
    b.resize(b.size() + 2 * std::size_t{samples});
    return b;
  }
  fs::path write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

TEST_F(WavReaderTest, ReadsEverySampleWidthAndFloat) {
  // Each value is a multiple of 1/128, so even the 8-bit file holds it exactly (0.25 is 32 steps)
  // and one expected vector serves all formats.
  const std::vector<float> in = {0.5F, -0.5F, 0.25F, -1.0F};
  struct Case {
    const char* name;
    int sub;
  };
  const Case cases[] = {{"u8.wav", SF_FORMAT_PCM_U8},
                        {"s16.wav", SF_FORMAT_PCM_16},
                        {"s24.wav", SF_FORMAT_PCM_24},
                        {"s32.wav", SF_FORMAT_PCM_32},
                        {"f32.wav", SF_FORMAT_FLOAT},
                        {"f64.wav", SF_FORMAT_DOUBLE},
                        {"x16.wav", SF_FORMAT_PCM_16 | SF_FORMAT_WAVEX}};
  for (const auto& c : cases) {
    // The WAVEX case already carries its container type; the others name just a sample format and
    // get the plain WAV type added.
    const int major = (c.sub & SF_FORMAT_TYPEMASK) ? 0 : SF_FORMAT_WAV;
    auto r = read_wav_mono(write_sf(c.name, major | c.sub, 22050, 1, in));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->sample_rate, 22050U);
    EXPECT_EQ(r->samples, in) << c.name;
  }
}

TEST_F(WavReaderTest, StereoIsAveragedAndResampledTo16k) {
  // Not a multiple of 3, the ratio of 48,000 to 16,000, so the expected length shows rounding up:
  // (4801 + 2) / 3 = 1601.
  const std::size_t frames = 4801;
  std::vector<float> stereo;
  for (std::size_t i = 0; i < frames; ++i) {
    stereo.push_back(0.5F);
    stereo.push_back(0.25F);
  }
  const auto path = write_sf("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, stereo);
  auto mono = read_wav_mono(path);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->samples, std::vector<float>(frames, 0.375F));

  auto decoded = decode_wav_track(path);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->size(), (frames + 2) / 3);
  // Decoding must equal the mono read followed by one direct resampler call, bit for bit.
  EXPECT_EQ(*decoded, tavro::audio_resample::resample_buffer(mono->samples, 48000, 16000));
}

TEST_F(WavReaderTest, TrackAt16kRoundTripsWithoutResampling) {
  const auto path = dir / "track.wav";
  std::vector<float> in;
  // A sawtooth from -100/128 to 99/128; each step is 256 units of 16-bit PCM, so nothing is lost
  // to rounding.
  for (int i = 0; i < 20000; ++i) in.push_back(static_cast<float>((i % 200) - 100) / 128.0F);
  {
    // The writer has to be destroyed before the file is decoded: no finish() is called, so its
    // destructor brings the header up to date.
    auto w = WavTrackWriter::create(path, kTrackRate);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_samples(in));
  }
  auto decoded = decode_wav_track(path);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ((*decoded)[i], static_cast<float>(to_pcm16(in[i])) / 32768.0F) << i;
}

TEST_F(WavReaderTest, ExtensionDecidesWhatIsDecoded) {
  const std::vector<float> one = {0.5F};
  // Letter case does not matter, and names without an extension pass. std::filesystem counts
  // ".mp3" as such a name, since a leading dot starts no extension. The last name ends in a byte
  // that is not valid UTF-8.
  for (const char* name : {"a.WAV", "b.Wav", "c.wave", "d", ".mp3", "e.\xff"}) {
    auto r = decode_wav_track(write_sf(name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, one));
    EXPECT_TRUE(r) << name << ": " << r.error().text();
  }
  // The content is a valid WAV file, so only the extension can cause the refusal.
  const auto mp3 = write_sf("song.mp3", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, one);
  auto r = decode_wav_track(mp3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioErrorKind::Wav);
  EXPECT_EQ(r.error().text(),
            "WAV error: " + mp3.string() +
                " is not a WAV file (only WAV tracks can be decoded on this platform)");
}

// A rate outside what audio devices use is refused before any resampling: a
// few kilobytes at 1 Hz would resample to gigabytes.
TEST_F(WavReaderTest, RatesOutsideTheDeviceRangeAreRefused) {
  struct Case {
    std::uint32_t rate;
    bool ok;
  };
  // Both ends of the range are inclusive: 8,000 and 384,000 pass while their neighbours 7,999 and
  // 384,001 do not.
  const Case cases[] = {{1, false},     {7'999, false},  {8'000, true},
                        {44'100, true}, {384'000, true}, {384'001, false}};
  for (const auto& c : cases) {
    auto r = decode_wav_track(
        write_bytes("r" + std::to_string(c.rate) + ".wav", pcm16_mono(c.rate, 2'000)));
    ASSERT_EQ(r.ok(), c.ok) << c.rate;
    if (r) {
      // The length is rounded up: 2,000 samples at 44,100 Hz give 32,000,000 / 44,100 = 725.6, so
      // 726.
      EXPECT_EQ(r->size(), (2'000 * std::uint64_t{16'000} + c.rate - 1) / c.rate) << c.rate;
    } else {
      EXPECT_EQ(r.error().text(), "WAV error: unsupported sample rate") << c.rate;
    }
  }
}

// An 8 kHz track of just over half the longest track doubles past it when
// resampled: refused from its header, before a sample is read (the file is
// sparse).
TEST_F(WavReaderTest, ResampledOutputIsBounded) {
  // With a limit of 4,294,967,251 bytes this is 1,073,741,813 samples. Doubled to 16 kHz at 2
  // bytes each they take 4,294,967,252 bytes, one more than allowed.
  const std::uint32_t samples = kWavMaxDataBytes / 4 + 1;
  const auto path = write_bytes("long.wav", pcm16_header(8'000, samples));
  // The file must really have the length its header claims, or the refusal could come from a short
  // file instead.
  fs::resize_file(path, 44 + 2 * std::uintmax_t{samples});
  auto r = decode_wav_track(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WAV error: track too long");
}

TEST_F(WavReaderTest, RefusedFiles) {
  const std::vector<float> one = {0.5F, 0.25F};
  struct Case {
    fs::path path;
    AudioErrorKind kind;
  };
  // Only the missing path is an I/O error. The FLAC and AIFF files carry a .wav name, so here the
  // content decides, and the mu-law file is a real WAV file in an encoding that is not accepted.
  const Case cases[] = {
      {dir / "missing.wav", AudioErrorKind::Io},
      {dir, AudioErrorKind::Wav},  // a folder has no extension and is no WAV file
      {write_bytes("garbage.wav", {'n', 'o', 't', ' ', 'w', 'a', 'v', 'e'}), AudioErrorKind::Wav},
      {write_bytes("truncated.wav", {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'}),
       AudioErrorKind::Wav},
      {write_sf("flac.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, one), AudioErrorKind::Wav},
      {write_sf("aiff.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 1, one), AudioErrorKind::Wav},
      {write_sf("ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 16000, 1, one), AudioErrorKind::Wav},
      // would need a kernel table of gigabytes
      {write_bytes("rate.wav", pcm16_mono(100'000'000, 0)), AudioErrorKind::Wav},
  };
  for (const auto& c : cases) {
    auto r = decode_wav_track(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace gofa::audio
