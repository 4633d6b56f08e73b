/*
 * Checks WavTrackWriter by reading its files back byte by byte, often while the writer is still
 * open. The tests follow a track from the bare 44-byte header through sample conversion and header
 * checkpoints to the size limit, finishing and a failed create. Small helpers load a file and pick
 * little-endian numbers out of it: the RIFF size at offset 4, the data size at 40 and samples from
 * 44 on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "gofa/audio/wav.hpp"

namespace gofa::audio::impl {
// Starts a writer's counter near the limit without writing 4 GiB.
struct WavWriterAccess {
  // Moves the counter alone and writes nothing, so afterwards the sizes in the header no longer
  // match the length of the file.
  static void set_data_bytes(WavTrackWriter& w, std::uint64_t v) { w.data_bytes_ = v; }
};
}  // namespace gofa::audio::impl

namespace gofa::audio {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, whitespace included. A file that cannot be opened gives an empty vector, so
// tests that index into the result check its size first or rely on the header being there.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened to unsigned before its shift, because as a promoted int a value of
  // 0x80 or more would reach the sign bit. The caller must make sure that at + 3 is inside the
  // vector.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The cast turns the upper half of the range negative: bytes 00 E0 form 0xE000, which becomes
  // -8192.
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

class WavWriterTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("gofa-wav-" + std::to_string(::getpid()));
  // There is no SetUp, as the writer makes its folders itself; remove_all also accepts a folder
  // that was never made.
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(WavWriterTest, NewTrackIsExactlyTheHeader) {
  const auto path = dir / "a" / "b" / "track.wav";  // missing folders are created
  auto w = WavTrackWriter::create(path, 48000);
  ASSERT_TRUE(w) << w.error().text();
  // The rate 48,000 is 0xBB80, stored as 80 BB, and the byte rate 96,000 is 0x17700, stored as 00
  // 77 01. The writer is still open when the file is compared, so create() itself must have put
  // the header on disk.
  const std::vector<std::uint8_t> want = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(read_file(path), want);
}

TEST_F(WavWriterTest, SampleConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values scale by 32,768 and round to the nearest integer, so 1.5 units give 2 and 1.4 give 1.
  // Finite values beyond full scale saturate, while NaN and both infinities become silence.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0F, 32767}, {-1.0F, -32768}, {0.5F, 16384}, {std::nanf(""), 0}, {inf, 0}, {-inf, 0},
      {2.0F, 32767}, {-3.0F, -32768}, {0.0F, 0},     {1.5F / 32768, 2},  {-1.5F / 32768, -2}, {1.4F / 32768, 1}};
  std::vector<float> in;
  for (auto [x, want] : cases) {
    EXPECT_EQ(to_pcm16(x), want) << x;
    in.push_back(x);
  }
  const auto path = dir / "conv.wav";
  {
    auto w = WavTrackWriter::create(path, 16000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_samples(in));
    ASSERT_TRUE(w->finish());
  }
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), kWavHeaderBytes + 2 * in.size());
  // The same inputs must come out of the block write path exactly as the single-sample conversion
  // gave them.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(s16_at(bytes, 44 + 2 * i), cases[i].second) << i;
}

TEST_F(WavWriterTest, HeaderIsCurrentAtCheckpointsWithoutFinishing) {
  const auto path = dir / "live.wav";
  auto w = WavTrackWriter::create(path, 16000);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_samples(std::vector<float>(1000, 0.25F)));
  // Together 7,999 samples, or 15,998 bytes: one sample short of the checkpoint, so the size in
  // the header is still zero.
  ASSERT_TRUE(w->write_samples(std::vector<float>(6999, 0.25F)));
  auto bytes = read_file(path);
  EXPECT_EQ(u32_at(bytes, 40), 0U) << "no checkpoint before 16,000 bytes";
  // This sample brings the data to exactly 16,000 bytes, which triggers the checkpoint; the RIFF
  // size becomes 36 + 16,000.
  ASSERT_TRUE(w->write_samples(std::vector<float>(1, 0.25F)));
  bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44U + 16000U);
  EXPECT_EQ(u32_at(bytes, 4), 16036U);
  EXPECT_EQ(u32_at(bytes, 40), 16000U);
  // A block larger than the buffer is written through and checkpointed too.
  ASSERT_TRUE(w->write_samples(std::vector<float>(40000, -0.25F)));
  bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44U + 96000U);
  EXPECT_EQ(u32_at(bytes, 40), 96000U);
  EXPECT_EQ(s16_at(bytes, bytes.size() - 2), -8192);
}

TEST_F(WavWriterTest, BlockPastTheLimitIsRefusedWhole) {
  const auto path = dir / "full.wav";
  auto w = WavTrackWriter::create(path, 16000);
  ASSERT_TRUE(w);
  // Leaves room for exactly one 2-byte sample, so the block of two below does not fit and must not
  // be written in part.
  impl::WavWriterAccess::set_data_bytes(*w, kWavMaxDataBytes - 2);
  auto refused = w->write_samples(std::vector<float>(2, 0.1F));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AudioErrorKind::Io);
  EXPECT_EQ(refused.error().text(),
            "I/O error: WAV track reached the 4 GiB RIFF limit; further audio is not recorded");
  EXPECT_EQ(w->data_bytes(), kWavMaxDataBytes - 2);
  // An empty block needs no room and succeeds even after a refusal.
  EXPECT_TRUE(w->write_samples({}));
  EXPECT_TRUE(w->write_samples(std::vector<float>(1, 0.1F)));  // still fits
  EXPECT_EQ(w->data_bytes(), kWavMaxDataBytes);
  EXPECT_FALSE(w->write_samples(std::vector<float>(1, 0.1F)));
  ASSERT_TRUE(w->finish());
  const auto bytes = read_file(path);
  // The data size 4,294,967,251 plus 36, which still fits in the 32-bit field.
  EXPECT_EQ(u32_at(bytes, 4), 4'294'967'287U);
  EXPECT_EQ(u32_at(bytes, 40), 4'294'967'251U);
  EXPECT_EQ(bytes.size(), 46U);  // only the one sample that fitted was written
}

TEST_F(WavWriterTest, FinishIsFinalAndDestructionFinishes) {
  const auto path = dir / "done.wav";
  {
    auto w = WavTrackWriter::create(path, 16000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_samples(std::vector<float>(10, 0.5F)));
    ASSERT_TRUE(w->finish());
    EXPECT_TRUE(w->finish());
    // After finish() a write reports success but adds nothing: the file stays at 44 + 20 = 64
    // bytes.
    EXPECT_TRUE(w->write_samples(std::vector<float>(10, 0.5F)));
  }
  EXPECT_EQ(read_file(path).size(), 64U);

  const auto dropped = dir / "dropped.wav";
  {
    auto w = WavTrackWriter::create(dropped, 16000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_samples(std::vector<float>(123, 0.5F)));
    // Destroyed before w, being declared later, so it finishes the file first; the destructor of w
    // must then leave that file alone.
    WavTrackWriter moved = std::move(*w);  // the moved-from writer owns nothing
  }
  const auto bytes = read_file(dropped);
  ASSERT_EQ(bytes.size(), 44U + 246U);
  EXPECT_EQ(u32_at(bytes, 4), 36U + 246U);
  EXPECT_EQ(u32_at(bytes, 40), 246U);
}

TEST_F(WavWriterTest, CreateFailureIsAnIoError) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  auto w = WavTrackWriter::create(dir / "file" / "track.wav", 16000);  // parent is a file
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, AudioErrorKind::Io);
  // The error also carries a system error code, not just its kind.
  EXPECT_TRUE(w.error().code);
}

}  // namespace
}  // namespace gofa::audio
