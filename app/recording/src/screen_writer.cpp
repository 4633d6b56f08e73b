/*
 * Encodes raw screen frames into an MP4 file through a GStreamer pipeline. The factory finds an
 * encoder, makes a staging folder inside the target folder and starts the pipeline, which the
 * writer then owns. Each write pushes a timestamped frame, finish drains the encoder and links the
 * file into the target folder, and abort or destruction discards the staging folder. finish and
 * abort release the pipeline, so neither write nor finish may follow them.
 */
#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <mutex>

#include "qev/app/recording/screen_recorder.hpp"
#include "qev/log/log.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::Err;

namespace {

bool gst_ready() {
  // Initialisation is tried once per process and its result kept, so a failure is not retried.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = gst_init_check(nullptr, nullptr, nullptr); });
  return ok;
}

bool has_element(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// Even and at least 2: the encoder's chroma planes need whole pairs.
std::uint32_t even_edge(std::uint32_t v) {
  // Clearing the lowest bit rounds down: 1081 becomes 1080, while 1 becomes 0 and is then raised
  // to 2.
  v &= ~1u;
  return v < 2 ? 2 : v;
}

// 4-byte formats only; the stride must hold a row and the buffer every row.
bool frame_readable(const RecordingFrame& f) {
  if (!f.pixels || f.width == 0 || f.height == 0 || f.format > 1) return false;
  const std::uint64_t row = std::uint64_t{f.width} * 4;
  if (f.stride < row) return false;
  // The last row needs no padding. Width 2, height 3 and stride 16 need 16 * 2 + 8 = 40 bytes, not
  // 48.
  return f.pixels->size() >= f.stride * (f.height - 1) + row;
}

// The error message of a failed pipeline, if one waits on the bus.
std::optional<std::string> bus_error(GstElement* pipeline, GstClockTime wait) {
  // Three answers: nullopt when nothing came within the wait, an empty string for end of stream,
  // and a text for an error. A wait of 0 only polls. The message is taken off the bus, so each is
  // seen once.
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(
      bus, wait, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  gst_object_unref(bus);
  if (!m) return std::nullopt;
  std::optional<std::string> out;
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    out = err ? err->message : "error";
    if (err) g_error_free(err);
  } else {
    out = std::string();  // end of stream
  }
  gst_message_unref(m);
  return out;
}

// Owns a reference to the pipeline, another to its source, and the staging folder. A null
// pipeline_ marks the references as given up.
class Mp4Writer final : public ScreenRecordingWriter {
 public:
  Mp4Writer(GstElement* pipeline, GstElement* src, fs::path staging, fs::path file,
            fs::path target_folder, std::string name, std::uint64_t max_pending)
      : pipeline_(pipeline),
        src_(src),
        staging_(std::move(staging)),
        file_(std::move(file)),
        folder_(std::move(target_folder)),
        name_(std::move(name)),
        max_pending_(max_pending) {}
  ~Mp4Writer() override { teardown(); }

  // True means the frame was dropped because the encoder lags, false that it was queued; neither
  // is an error.
  ScreenResult<bool> write(const RecordingFrame& f, std::uint64_t offset) override {
    if (!frame_readable(f)) return Err(ScreenRecordingError::FrameInvalid);
    // The encoder runs on other threads, so its errors show up on the bus at some later write.
    if (auto e = bus_error(pipeline_, 0); e && !e->empty()) {
      QEV_WARN(kScreenRecordingTarget).text("error", *e).msg("screen recording encoder failed");
      return Err(ScreenRecordingError::WriterFailed);
    }
    // A backed-up encoder costs frames, never the worker's time.
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src_)) > max_pending_) return true;
    // True for the first frame, as no readable frame is 0 wide. Later changes only alter the input
    // caps: the file keeps the size set at open, and videoscale fits the new frames to it.
    if (f.width != caps_width_ || f.height != caps_height_ || f.format != caps_format_) {
      GstCaps* caps = gst_caps_new_simple(
          "video/x-raw", "format", G_TYPE_STRING, f.format == 0 ? "BGRA" : "RGBA", "width",
          G_TYPE_INT, static_cast<int>(f.width), "height", G_TYPE_INT, static_cast<int>(f.height),
          "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
      gst_app_src_set_caps(GST_APP_SRC(src_), caps);
      gst_caps_unref(caps);
      caps_width_ = f.width;
      caps_height_ = f.height;
      caps_format_ = f.format;
    }
    const std::uint64_t size = f.stride * (f.height - 1) + std::uint64_t{f.width} * 4;
    // The pixels are shared, not copied. This heap-held pointer keeps them alive until GStreamer
    // frees the buffer, perhaps on another thread, and the callback then deletes it. The read-only
    // flag keeps elements from changing pixels that others also hold.
    auto* owner = new SharedPixels(f.pixels);
    GstBuffer* buf = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(f.pixels->data()), f.pixels->size(), 0,
        size, owner, [](gpointer p) { delete static_cast<SharedPixels*>(p); });
    // Gives the real stride of the single plane. Without it rows would be taken as width * 4
    // bytes, and padded frames would come out skewed.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(f.stride)};
    gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE,
                                   f.format == 0 ? GST_VIDEO_FORMAT_BGRA : GST_VIDEO_FORMAT_RGBA,
                                   f.width, f.height, 1, offsets, strides);
    // The source uses time format, so the offset counts as nanoseconds.
    GST_BUFFER_PTS(buf) = offset;
    // The push takes over the buffer even when it fails, so it must not be released here.
    if (gst_app_src_push_buffer(GST_APP_SRC(src_), buf) != GST_FLOW_OK)
      return Err(ScreenRecordingError::WriterFailed);
    ++written_;
    return false;
  }

  ScreenResult<std::optional<fs::path>> finish() override {
    // No queued frame means no file, which is a success with an empty path and not a failure.
    if (written_ == 0) {
      teardown();
      return std::optional<fs::path>();
    }
    // The muxer completes the MP4 only at end of stream, so the file is usable only once that
    // message comes through. The wait ends after 120 seconds.
    gst_app_src_end_of_stream(GST_APP_SRC(src_));
    const auto end = bus_error(pipeline_, 120 * GST_SECOND);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // Only the empty string passes: nullopt is a timeout and a text is an encoder error.
    if (!end || !end->empty()) {
      QEV_WARN(kScreenRecordingTarget)
          .text("error", end ? *end : std::string("no end of stream"))
          .msg("screen recording encoder failed");
      teardown();
      return Err(ScreenRecordingError::WriterFailed);
    }
    // Must come before teardown, which deletes the staging folder. The hard link keeps the data
    // alive under its new name.
    auto kept = place();
    teardown();
    if (!kept) return Err(ScreenRecordingError::StorageUnavailable);
    return std::optional<fs::path>(*kept);
  }

  void abort() override { teardown(); }

 private:
  // The finished file beside the staging folder, under a name nothing has.
  std::optional<fs::path> place() {
    for (int n = 1; n < 100; ++n) {
      const auto target =
          folder_ / (n == 1 ? name_ + ".mp4" : name_ + " (" + std::to_string(n) + ").mp4");
      // link never overwrites: it fails with EEXIST, and the next name is tried, from "name.mp4"
      // and "name (2).mp4" up to "name (99).mp4". Any other error gives up at once.
      if (::link(file_.c_str(), target.c_str()) == 0) return target;
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }

  void teardown() {
    // Can run more than once, as after finish and again in the destructor; the null check prevents
    // a second release.
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(src_);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    }
    std::error_code ec;
    fs::remove_all(staging_, ec);
  }

  GstElement* pipeline_;
  GstElement* src_;
  fs::path staging_, file_, folder_;
  std::string name_;
  std::uint64_t max_pending_;
  std::uint32_t caps_width_ = 0, caps_height_ = 0;
  // Matches neither valid format, 0 or 1.
  std::uint8_t caps_format_ = 255;
  std::uint64_t written_ = 0;
};

}  // namespace

std::optional<std::string> Mp4ScreenRecordingWriterFactory::encoder() {
  if (!gst_ready()) return std::nullopt;
  // The order is the preference: openh264enc is used only where x264enc is not installed.
  for (const char* e : {"x264enc", "openh264enc"})
    if (has_element(e)) return std::string(e);
  return std::nullopt;
}

ScreenResult<std::unique_ptr<ScreenRecordingWriter>> Mp4ScreenRecordingWriterFactory::open(
    const fs::path& folder, const std::string& name, const RecordingFrame& first) {
  if (!frame_readable(first)) return Err(ScreenRecordingError::FrameInvalid);
  const auto enc = encoder();
  if (!enc || !has_element("mp4mux") || !has_element("h264parse") || !has_element("appsrc"))
    return Err(ScreenRecordingError::WriterUnavailable);
  // The call's data folder is made with the first recording it takes.
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto staging =
      folder / (std::string(kStagingPrefix) + proto::Uuid::random_v4().to_string());
  // Errors from creating the parent surface here. False without an error means the name already
  // exists, which is refused too.
  if (!fs::create_directory(staging, ec) || ec)
    return Err(ScreenRecordingError::StorageUnavailable);
  const auto file = staging / "recording.mp4";

  const auto width = even_edge(first.width), height = even_edge(first.height);
  const std::string encoder_part =
      *enc == "x264enc" ? "x264enc speed-preset=veryfast" : "openh264enc bitrate=4000000";
  // With block=false a push never waits for the encoder; write limits the backlog itself by
  // dropping frames.
  const std::string description =
      "appsrc name=src format=time is-live=false block=false ! videoconvert ! videoscale ! "
      "video/x-raw,format=I420,pixel-aspect-ratio=1/1,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + " ! " + encoder_part +
      " ! h264parse ! mp4mux ! filesink name=sink";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
  // The parser can return both an error and a partly built pipeline, so both are released.
  if (err) {
    QEV_WARN(kScreenRecordingTarget)
        .text("error", err->message)
        .msg("screen recording encoder failed");
    g_error_free(err);
    if (pipeline) gst_object_unref(pipeline);
    fs::remove_all(staging, ec);
    return Err(ScreenRecordingError::WriterUnavailable);
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Set as a property and not in the description, so spaces or quotes in the path need no
  // escaping.
  g_object_set(sink, "location", file.c_str(), nullptr);
  gst_object_unref(sink);
  // The writer owns everything from here on: if the start below fails, its destructor releases the
  // pipeline and removes the staging folder.
  auto writer =
      std::make_unique<Mp4Writer>(pipeline, src, staging, file, folder, name, max_pending_bytes_);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Err(ScreenRecordingError::WriterFailed);
  return std::unique_ptr<ScreenRecordingWriter>(std::move(writer));
}

}  // namespace qev::app::recording
