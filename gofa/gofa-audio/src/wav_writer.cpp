/*
 * Writes a mono 16-bit PCM WAV track piece by piece, keeping its header up to date while the file
 * grows. create() puts down a header that counts no audio; write_samples() converts floats and
 * gathers the bytes in buffer_, and a checkpoint regularly sends that buffer out and rewrites the
 * two sizes in the header. finish() does this a last time, syncs and closes, and the destructor
 * calls it if the owner has not. The methods share the descriptor, buffer and byte counts without
 * a lock, so calls on one writer must not overlap.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "gofa/audio/wav.hpp"
#include "qev/log/log.hpp"

namespace gofa::audio {
namespace {

using tavro::support::err;
using tavro::support::Ok;
using VoidResult = tavro::support::Result<void, AudioError>;

constexpr std::size_t kBufferBytes = 65'536;
// This is 8,000 samples, a sixth of a second at 48 kHz: roughly how far the header's sizes may lag
// behind the accepted audio.
constexpr std::uint64_t kCheckpointBytes = 16'000;
constexpr char kLimitText[] = "WAV track reached the 4 GiB RIFF limit; further audio is not recorded";

AudioError errno_error() { return AudioError::io(std::error_code(errno, std::generic_category())); }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Least significant byte first whatever the host's order: 48,000 (0xBB80) becomes 80 BB 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

VoidResult write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

// pwrite() leaves the file position alone, so after a header patch the next write_all() still
// appends at the end of the audio.
VoidResult pwrite_u32(int fd, std::uint32_t value, off_t offset) {
  std::uint8_t b[4];
  put_u32(b, value);
  std::size_t done = 0;
  while (done < 4) {
    const ssize_t n = ::pwrite(fd, b + done, 4 - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

std::array<std::uint8_t, kWavHeaderBytes> header(std::uint32_t rate) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // 36 header bytes follow these first 8; patch_sizes() later adds the data size to that.
  put_u32(h.data() + 4, 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, static_cast<std::uint32_t>(2ULL * rate));  // wraps above 2^31 Hz, as u32 does
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, 0);
  return h;
}

}  // namespace

// 0.5 gives 16384, while 1.0 scales to 32768 and is held at 32767. NaN and both infinities become
// silence.
std::int16_t to_pcm16(float x) {
  if (!std::isfinite(x)) return 0;
  const double scaled = std::round(static_cast<double>(x) * 32768.0);  // halves away from zero
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

WavTrackWriter::WavTrackWriter(std::filesystem::path path, int fd, std::uint32_t sample_rate)
    : path_(std::move(path)), fd_(fd), sample_rate_(sample_rate) {
  buffer_.reserve(kBufferBytes);
}

// The source is left finished and without a descriptor, so its destructor neither patches nor
// closes the file now owned here.
WavTrackWriter::WavTrackWriter(WavTrackWriter&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      data_bytes_(o.data_bytes_),
      bytes_since_checkpoint_(o.bytes_since_checkpoint_),
      sample_rate_(o.sample_rate_),
      finished_(std::exchange(o.finished_, true)) {}

tavro::support::Result<WavTrackWriter, AudioError> WavTrackWriter::create(const std::filesystem::path& path,
                                                                           std::uint32_t sample_rate) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err(AudioError::io(ec));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(errno_error());
  const auto h = header(sample_rate);
  if (auto r = write_all(fd, h.data(), h.size()); !r) {
    ::close(fd);
    return err(std::move(r).error());
  }
  return WavTrackWriter(path, fd, sample_rate);
}

WavTrackWriter::~WavTrackWriter() {
  if (finished_) return;
  if (auto r = finish(); !r) {
    QEV_WARN("gofa_audio::wav").msg("WAV writer for {} not finalised on drop: {}", path_.string(), r.error().text());
  }
}

VoidResult WavTrackWriter::flush_buffer() {
  if (buffer_.empty()) return Ok{};
  // On failure the bytes stay buffered: they were accepted and may still go out.
  auto r = write_all(fd_, buffer_.data(), buffer_.size());
  if (r) buffer_.clear();
  return r;
}

VoidResult WavTrackWriter::write_samples(std::span<const float> samples) {
  if (samples.empty() || finished_ || fd_ < 0) return Ok{};
  const std::uint64_t n = 2ULL * samples.size();
  // A block that would cross the limit is refused whole, before anything is converted or counted.
  if (data_bytes_ + n > kWavMaxDataBytes) return err(AudioError::io_other(kLimitText));
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_u16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_pcm16(samples[i])));
  // Older bytes must go out first to keep the audio in order. With 15,000 bytes waiting, a
  // 60,000-byte block forces a flush and is then buffered itself; one of 65,536 or more skips the
  // buffer.
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (auto r = flush_buffer(); !r) return r;
  }
  if (bytes.size() >= kBufferBytes) {
    if (auto r = write_all(fd_, bytes.data(), bytes.size()); !r) return r;
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  data_bytes_ += n;
  bytes_since_checkpoint_ += n;
  if (bytes_since_checkpoint_ >= kCheckpointBytes) return checkpoint();
  return Ok{};
}

VoidResult WavTrackWriter::patch_sizes() {
  const auto data = static_cast<std::uint32_t>(std::min(data_bytes_, kWavMaxDataBytes));
  if (auto r = pwrite_u32(fd_, data + 36, 4); !r) return r;
  return pwrite_u32(fd_, data, 40);
}

VoidResult WavTrackWriter::checkpoint() {
  if (fd_ < 0) return Ok{};
  // Audio goes before sizes, so the header does not count bytes that were never written.
  if (auto r = flush_buffer(); !r) return r;
  if (auto r = patch_sizes(); !r) return r;
  // Reached only on success; after a failure the next non-empty write tries the checkpoint again.
  bytes_since_checkpoint_ = 0;
  return Ok{};
}

VoidResult WavTrackWriter::finish() {
  if (finished_) return Ok{};
  // Set before any work, so a failed finish is not repeated by the destructor and a second call
  // returns Ok.
  finished_ = true;
  if (fd_ < 0) return Ok{};
  VoidResult result = flush_buffer();
  if (result) result = patch_sizes();
  if (result && ::fsync(fd_) != 0) result = err(errno_error());
  (void)flush_buffer();
  ::close(fd_);
  fd_ = -1;
  return result;
}

}  // namespace gofa::audio
