// A V4L2 capture with the library's conversions off: the device delivers one
// of its own formats, chosen by the mode ranking.
#include "v4l2_stream.hpp"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "qev/log/log.hpp"
#include "sample_handling.hpp"
#include "v4l2_common.hpp"

namespace qev::media::impl {
namespace {

using tavro::support::err;
using tavro::support::Result;

// This is a request, not a promise: the driver may grant another number, and start() sizes
// buffers_ from what came back.
constexpr std::uint32_t kBufferCount = 4;

// MAP_FAILED marks a slot that was never mapped, so the destructor can skip it when start() stops
// halfway through the buffers.
struct Mapped {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

// Walks formats, then sizes, then frame intervals. Each walk ends at the first index the driver
// refuses, and the limit of 64 stops one that would never refuse.
std::vector<CameraMode> list_modes(int fd, const CameraRequest& request) {
  std::vector<CameraMode> modes;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0 && desc.index < 64; ++desc.index) {
    // An emulated format exists only through the library's conversion, which open_v4l2_stream
    // turns off, so the device could not deliver it.
    if (desc.flags & V4L2_FMT_FLAG_EMULATED) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = desc.pixelformat;
    for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0 && fs.index < 64; ++fs.index) {
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(fs.discrete.width, fs.discrete.height);
        continue;
      }
      // A range: its largest size, and the request when it lies inside.
      const auto& s = fs.stepwise;
      sizes.emplace_back(s.max_width, s.max_height);
      // The range's step is not checked here. start() reads back the size the driver really set.
      if (request.width >= s.min_width && request.width <= s.max_width &&
          request.height >= s.min_height && request.height <= s.max_height)
        sizes.emplace_back(request.width, request.height);
      // A stepwise or continuous range is described whole by index 0, so there is nothing further
      // to enumerate.
      break;
    }
    for (auto [w, h] : sizes) {
      v4l2_frmivalenum iv{};
      iv.pixel_format = desc.pixelformat;
      iv.width = w;
      iv.height = h;
      bool any = false;
      for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0 && iv.index < 64;
           ++iv.index) {
        any = true;
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          modes.push_back({w, h, desc.pixelformat,
                           fps_of_interval(iv.discrete.numerator, iv.discrete.denominator)});
        } else {  // the shortest interval of a range gives the highest rate
          modes.push_back(
              {w, h, desc.pixelformat,
               fps_of_interval(iv.stepwise.min.numerator, iv.stepwise.min.denominator)});
          break;
        }
      }
      // A driver that reports no intervals still gets its size listed, with fps 0 for an unknown
      // rate. start() then leaves the rate alone.
      if (!any) modes.push_back({w, h, desc.pixelformat, 0});
    }
  }
  return modes;
}

void log_modes(const std::vector<CameraMode>& modes, const CameraMode& chosen) {
  auto event = [](const CameraMode& m, std::string_view state) {
    QEV_INFO("qev_diagnostics")
        .text("area", "camera")
        .text("event", "mode")
        .text("state", state)
        .text("codec", mode_codec_name(m.fourcc))
        .u64("width", m.width)
        .u64("height", m.height)
        .u64("fps", m.fps)
        .msg("camera mode");
  };
  for (const auto& m : modes) event(m, "listed");
  event(chosen, "chosen");
}

// Owns the descriptor and the mappings. At most one dequeued buffer is out at a time, kept in
// held_, and a sample's data points straight into its mapping without a copy.
class V4l2Stream final : public CameraStream {
 public:
  explicit V4l2Stream(int fd) : fd_(fd) {}
  ~V4l2Stream() override {
    // Streaming stops before the buffers are unmapped, and the descriptor closes last because both
    // earlier steps belong to it. This also cleans up after a start() that failed partway.
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers_)
      if (b.start != MAP_FAILED) v4l2_munmap(b.start, b.length);
    v4l2_close(fd_);
  }

  FrameLayout layout() const override { return layout_; }

  // Sets the format and the rate, maps the buffers and starts streaming.
  std::optional<CameraError> start(const CameraMode& mode) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = mode.width;
    fmt.fmt.pix.height = mode.height;
    fmt.fmt.pix.pixelformat = mode.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may change the fields to the nearest format it supports, so everything below
    // reads fmt and not mode. A request for 1300x720 may come back as 1280x720.
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return v4l2_error(errno);
    const auto format = camera_format_of(fmt.fmt.pix.pixelformat);
    if (!format || fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0)
      return CameraError{CameraErrorKind::Other, std::string(kCameraServiceUnavailable)};
    layout_ = {fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.bytesperline, *format};
    // Compressed pictures have no fixed row length, so whatever the driver put in bytesperline is
    // dropped.
    if (*format == CameraFormat::Mjpeg) layout_.stride = 0;
    if (mode.fps > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // V4L2 takes the time per frame and not the rate: 30 fps is written as 1/30 of a second.
      parm.parm.capture.timeperframe = {1, mode.fps};
      xioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera that keeps its own rate is still usable
    }
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // Buffers are requested after the format is set, since their size depends on it.
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return v4l2_error(errno);
    if (req.count == 0) return CameraError{CameraErrorKind::Other, "camera gave no buffers"};
    buffers_.resize(req.count);
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return v4l2_error(errno);
      void* p =
          v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (p == MAP_FAILED) return v4l2_error(errno);
      // Recorded before the buffer is queued, so that the destructor unmaps it if queueing fails.
      buffers_[i] = {p, buf.length};
      // Every buffer goes to the driver before streaming starts, so it has somewhere to write the
      // first frames.
      if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return v4l2_error(errno);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return v4l2_error(errno);
    // Set only once STREAMON has succeeded, as it decides whether the destructor sends STREAMOFF.
    streaming_ = true;
    return std::nullopt;
  }

  std::optional<SampleMessage> read(std::chrono::milliseconds limit) override {
    // Returns the previous frame's buffer to the driver, which may then overwrite it. The data of
    // a sample is therefore valid only until the next read().
    requeue();
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, int(limit.count()));
    // A timeout or an interrupting signal is not an error: the caller gets no sample and can call
    // again.
    if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return ended(ENODEV);
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
      // The descriptor is non-blocking, so a wake-up with no finished buffer ends here instead of
      // hanging past the limit.
      if (errno == EAGAIN) return std::nullopt;
      return ended(errno);
    }
    if (buf.index >= buffers_.size()) return std::nullopt;
    // Keeps the buffer away from the driver while the caller uses its data; requeue() gives it
    // back.
    held_ = buf;
    SampleMessage m;
    const auto& b = buffers_[buf.index];
    // A damaged buffer goes on empty, to be counted as dropped.
    const std::size_t used =
        (buf.flags & V4L2_BUF_FLAG_ERROR) ? 0 : std::min<std::size_t>(buf.bytesused, b.length);
    // The length is capped at the mapping, so a bytesused larger than the buffer cannot make the
    // span run past it.
    m.data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.start), used);
    return m;
  }

 private:
  // Does nothing before the first frame. held_ is cleared whatever the ioctl answers, so one
  // buffer is not queued twice.
  void requeue() {
    if (!held_) return;
    xioctl(fd_, VIDIOC_QBUF, &*held_);
    held_.reset();
  }
  // Turns an errno into a final sample: a device that is gone becomes Lost, anything else Failed
  // with a message. The detail is used for Other, the general text for the remaining kinds.
  static SampleMessage ended(int errnum) {
    SampleMessage m;
    const auto e = v4l2_error(errnum);
    if (e.kind == CameraErrorKind::NotFound) {
      m.state = SampleState::Lost;
    } else {
      m.state = SampleState::Failed;
      m.failure = e.kind == CameraErrorKind::Other ? e.detail : text(e);
    }
    return m;
  }

  int fd_;
  FrameLayout layout_;
  std::vector<Mapped> buffers_;
  std::optional<v4l2_buffer> held_;
  bool streaming_ = false;
};

}  // namespace

Result<std::unique_ptr<CameraStream>, CameraError> open_v4l2_stream(const std::string& path,
                                                                    const CameraRequest& request) {
  // O_NONBLOCK is what lets read() leave the waiting to poll() and its time limit.
  const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return err(v4l2_error(errno));
  // No conversions in the library: the camera's own formats only.
  const int fd = v4l2_fd_open(raw, V4L2_DISABLE_CONVERSION);
  if (fd < 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(raw);
    return err(v4l2_error(e));
  }
  // From here the stream owns fd, so each early return below closes it through the destructor.
  auto stream = std::make_unique<V4l2Stream>(fd);
  const auto modes = list_modes(fd, request);
  const auto chosen = rank_camera_modes(modes, request.width, request.height, request.fps);
  if (!chosen) return err(CameraError{CameraErrorKind::NoMode, {}});
  // Logged before start(), so the choice is on record even when the camera then refuses it.
  log_modes(modes, *chosen);
  if (auto e = stream->start(*chosen)) return err(std::move(*e));
  return std::unique_ptr<CameraStream>(std::move(stream));
}

}  // namespace qev::media::impl
