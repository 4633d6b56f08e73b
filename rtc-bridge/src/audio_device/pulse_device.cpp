#include "audio_device/pulse_device.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_device/mic_blocks.hpp"
#include "gst/webrtc_gst.hpp"
#include "media/paced_thread.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kPulseDeviceTag = "src/pulse_device.cpp";
constexpr int kRate = 48000;
constexpr std::size_t kBlock = 480;

struct Device {
  std::string name;  // description
  std::string id;    // PulseAudio device name
};

std::vector<Device> list_devices(const char* klass) {
  std::vector<Device> out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, klass, nullptr);
  if (!gst_device_monitor_start(monitor)) {
    gst_object_unref(monitor);
    return out;
  }
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* l = devices; l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    GCharPtr display(gst_device_get_display_name(device));
    gchar* internal = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name"))
      g_object_get(device, "internal-name", &internal, nullptr);
    if (internal) out.push_back({display ? display.get() : "", internal});
    g_free(internal);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return out;
}

void copy_name(const std::string& text, char* buffer) {
  if (!buffer) return;
  std::memset(buffer, 0, kAdmMaxDeviceNameSize);
  std::memcpy(buffer, text.data(), std::min(text.size(), kAdmMaxDeviceNameSize - 1));
}

// Errors of a running pipeline (a sink whose server went away) mark it
// failed; every other message is dropped so the bus never fills up.
void watch_bus(GstElement* pipeline, std::atomic<bool>* failed) {
  failed->store(false);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          auto* flag = static_cast<std::atomic<bool>*>(data);
          if (!flag->exchange(true)) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            bridge_log(Severity::Error, kPulseDeviceTag,
                       std::string("audio pipeline failed: ") + (error && error->message ? error->message : ""));
            if (error) g_error_free(error);
          }
        }
        return GST_BUS_DROP;
      },
      failed, nullptr);
  gst_object_unref(bus);
}

// A connection of the device's own to the server, on a main loop of its own.
// It hears at once of a server that goes away.
class PulseConnection {
 public:
  PulseConnection() {
    loop_ = pa_threaded_mainloop_new();
    const char* name = g_get_application_name();
    if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name ? name : "Qev");
    if (!context_) {
      lost_ = true;
      return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      lost_ = true;
    else
      running_ = pa_threaded_mainloop_start(loop_) >= 0;
    if (!running_) lost_ = true;
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() {
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  bool lost() const { return lost_.load(); }
  // Waits, bounded, until the server accepted the connection.
  bool ready(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ready_ || lost_; }) && !lost_;
  }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  static void on_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    std::lock_guard lock(self->mu_);
    if (state == PA_CONTEXT_READY) self->ready_ = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->lost_.store(true);
    self->cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> lost_{false};
};

constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(2);
// The same, for the keeper's tries.
constexpr std::chrono::milliseconds kKeeperTimeout{500};
constexpr std::size_t kBlockBytes = kBlock * 2 * sizeof(std::int16_t);
// What the server keeps queued for playout.
constexpr auto kPlayoutLatency = std::chrono::milliseconds(60);
// How often what the server dropped is tried again.
constexpr auto kKeepPeriod = std::chrono::seconds(1);

std::uint32_t bytes_for(std::chrono::milliseconds t, std::size_t block_bytes) {
  return static_cast<std::uint32_t>(block_bytes * static_cast<std::size_t>(t.count()) / 10);
}

// A stream on a connection of its own, which hears at once when the server
// drops it.
class PulseStream {
 public:
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  bool active() const {
    std::lock_guard lock(mu_);
    return ready_ && !failed_.load() && !connection_->lost();
  }

 protected:
  explicit PulseStream(std::chrono::milliseconds timeout)
      : connection_(std::make_shared<PulseConnection>()), timeout_(timeout) {}
  ~PulseStream() { close(); }
  // Makes the stream and has `connect` connect it, under the main loop's
  // lock; waits, bounded, until the server took it.
  template <class Connect>
  void open(const char* name, std::uint8_t channels, Connect connect) {
    if (!connection_->ready(timeout_)) return;
    pa_threaded_mainloop_lock(connection_->loop());
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(kRate), channels};
    stream_ = pa_stream_new(connection_->context(), name, &spec, nullptr);
    if (stream_) {
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      if (connect(stream_) < 0) failed_ = true;
    } else {
      failed_ = true;
    }
    pa_threaded_mainloop_unlock(connection_->loop());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout_, [&] { return ready_ || failed_.load() || connection_->lost(); });
  }
  // After this no callback of the stream runs.
  void close() {
    if (!stream_) return;
    pa_threaded_mainloop_lock(connection_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(connection_->loop());
  }
  pa_threaded_mainloop* loop() const { return connection_->loop(); }
  pa_stream* stream() const { return stream_; }

 private:
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    std::lock_guard lock(self->mu_);
    if (state == PA_STREAM_READY) self->ready_ = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->failed_ = true;
    self->cv_.notify_all();
  }

  std::shared_ptr<PulseConnection> connection_;
  std::chrono::milliseconds timeout_;  // for the server to take the connection, then the stream
  pa_stream* stream_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> failed_{false};
};

constexpr auto kTimingFlags =
    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

// Playout straight into a PulseAudio stream. GStreamer's pulse sink shares
// one main loop among all its instances in the process, and after its server
// goes away a sink can deadlock on it, taking every later playout with it;
// this stream lives on a connection of its own and takes no GStreamer lock.
class PulsePlayback : public PulseStream {
 public:
  PulsePlayback(const std::string& device, std::chrono::milliseconds timeout) : PulseStream(timeout) {
    open("Playback", 2, [&](pa_stream* stream) {
      pa_buffer_attr attr{};
      attr.maxlength = bytes_for(kPlayoutLatency * 2, kBlockBytes);
      attr.tlength = bytes_for(kPlayoutLatency, kBlockBytes);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(kBlockBytes);
      attr.fragsize = static_cast<std::uint32_t>(-1);
      return pa_stream_connect_playback(stream, device.empty() ? nullptr : device.c_str(), &attr, kTimingFlags,
                                        nullptr, nullptr);
    });
  }
  // Never blocks on the server: a block that finds the stream full is
  // dropped, so a server that plays slower than we produce keeps a bounded
  // queue. Says when on `clock` a written block is heard. The latency read
  // after the write runs to the block's end, so the time is a block late:
  // the canceller gets the far end that much ahead of its echo, on purpose.
  std::optional<GstClockTime> write(const std::int16_t* samples, GstClock* clock) {
    if (!active()) return std::nullopt;
    std::optional<GstClockTime> heard_at;
    pa_threaded_mainloop_lock(loop());
    if (pa_stream_get_state(stream()) == PA_STREAM_READY && pa_stream_writable_size(stream()) >= kBlockBytes &&
        pa_stream_write(stream(), samples, kBlockBytes, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
      pa_usec_t latency = 0;
      int negative = 0;
      // Until the server has told its timing, the latency asked for.
      const auto heard_in = pa_stream_get_latency(stream(), &latency, &negative) == 0 && !negative && latency > 0
                                ? std::chrono::microseconds(latency)
                                : std::chrono::microseconds(kPlayoutLatency);
      heard_at = gst_clock_get_time(clock) + static_cast<GstClockTime>(std::chrono::nanoseconds(heard_in).count());
    }
    pa_threaded_mainloop_unlock(loop());
    return heard_at;
  }
};

// The microphone from a PulseAudio stream of its own, each block stamped
// with the time it was recorded: the time read under the main loop's lock,
// less what the stream says is still unread. The canceller matches these
// stamps against the far end's, so they must not lag when this process is
// late to read. What comes before the stream is given its pipeline is
// dropped.
class PulseCapture : public PulseStream {
 public:
  PulseCapture(const std::string& device, std::chrono::milliseconds timeout) : PulseStream(timeout) {
    open("Capture", 1, [&](pa_stream* stream) {
      pa_stream_set_read_callback(stream, &PulseCapture::on_read, this);
      pa_buffer_attr attr{};
      // What the server keeps when we do not read, at most. Past it the
      // server drops what is new, without a hole: the stamps then restart.
      attr.maxlength = bytes_for(std::chrono::milliseconds(500), kBlock * sizeof(std::int16_t));
      attr.fragsize = static_cast<std::uint32_t>(kBlock * sizeof(std::int16_t));
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      // Not monotonic: a timing update that goes back is taken as it is.
      return pa_stream_connect_record(stream, device.empty() ? nullptr : device.c_str(), &attr,
                                      static_cast<pa_stream_flags_t>(kTimingFlags | PA_STREAM_NOT_MONOTONIC));
    });
  }
  ~PulseCapture() {
    close();
    if (out_) gst_object_unref(out_);
  }
  // Blocks go into `out`, stamped as running time on `clock` from `base_time`.
  void attach(GstClock* clock, GstClockTime base_time, GstAppSrc* out) {
    pa_threaded_mainloop_lock(loop());
    clock_ = clock;
    base_time_ = base_time;
    out_ = GST_APP_SRC(gst_object_ref(out));
    pa_threaded_mainloop_unlock(loop());
  }

 private:
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    pa_usec_t latency = 0;
    int negative = 0;
    // Until the server has told its timing, nothing can be stamped.
    const bool timed = self->out_ && pa_stream_get_latency(stream, &latency, &negative) == 0;
    const auto now =
        timed ? static_cast<MicBlocks::Nanos>(gst_clock_get_time(self->clock_) - self->base_time_) : 0;
    // Of a monitor, the latency is negative while what it captured is still
    // to be played: the first unread sample is heard that much later.
    const auto unread = static_cast<MicBlocks::Nanos>(latency * GST_USECOND);
    MicBlocks::Nanos at = negative ? now + unread : now - unread;
    while (pa_stream_readable_size(stream) > 0) {
      const void* samples = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) break;
      const std::size_t count = bytes / sizeof(std::int16_t);
      if (samples && timed && at >= 0)
        self->blocks_.add(static_cast<const std::int16_t*>(samples), count, at,
                          [self](const std::int16_t* block, MicBlocks::Nanos pts, bool discont) {
                            self->push(block, pts, discont);
                          });
      else
        self->blocks_.hole();  // what follows is stamped afresh
      at += self->blocks_.duration(count);
      pa_stream_drop(stream);
    }
  }
  void push(const std::int16_t* block, MicBlocks::Nanos pts, bool discont) {
    GstBuffer* buffer = gst_buffer_new_memdup(block, kBlock * sizeof(std::int16_t));
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(blocks_.duration(kBlock));
    gst_app_src_push_buffer(out_, buffer);
  }

  GstClock* clock_ = nullptr;
  GstClockTime base_time_ = 0;
  GstAppSrc* out_ = nullptr;
  MicBlocks blocks_{kBlock, kRate};
};

class PulseAudioDevice : public AudioDeviceModule {
 public:
  ~PulseAudioDevice() override {
    Terminate();
    if (clock_) gst_object_unref(clock_);
  }

  std::int32_t ActiveAudioLayer(int* layer) const override {
    *layer = 4;  // a platform layer, not the dummy one
    return 0;
  }
  std::int32_t RegisterAudioCallback(AudioTransport* transport) override {
    std::lock_guard lock(mu_);
    transport_ = transport;
    return 0;
  }
  // Fails when no PulseAudio server answers.
  std::int32_t Init() override {
    ensure_gstreamer();
    if (!PulseConnection().ready(kConnectTimeout)) return -1;
    sinks_ = list_devices("Audio/Sink");
    sources_ = list_devices("Audio/Source");
    initialized_ = true;
    return 0;
  }
  std::int32_t Terminate() override {
    std::unique_ptr<PacedThread> keeper;
    {
      std::lock_guard lock(control_mu_);
      want_playout_ = want_recording_ = false;
      keeper = std::move(keeper_);
    }
    keeper.reset();  // waits for a running round, which takes the lock
    std::lock_guard lock(control_mu_);
    stop_playout();
    stop_recording();
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override { return initialized_; }
  std::int16_t PlayoutDevices() override { return static_cast<std::int16_t>(sinks_.size()); }
  std::int16_t RecordingDevices() override { return static_cast<std::int16_t>(sources_.size()); }
  std::int32_t PlayoutDeviceName(std::uint16_t i, char* name, char* guid) override { return name_of(sinks_, i, name, guid); }
  std::int32_t RecordingDeviceName(std::uint16_t i, char* name, char* guid) override {
    return name_of(sources_, i, name, guid);
  }
  std::int32_t SetPlayoutDevice(std::uint16_t i) override {
    std::lock_guard lock(control_mu_);
    return choose(sinks_, i, playout_device_);
  }
  std::int32_t SetPlayoutDevice(WindowsDeviceType) override {
    std::lock_guard lock(control_mu_);
    playout_device_.clear();
    return 0;
  }
  std::int32_t SetRecordingDevice(std::uint16_t i) override {
    std::lock_guard lock(control_mu_);
    return choose(sources_, i, recording_device_);
  }
  std::int32_t SetRecordingDevice(WindowsDeviceType) override {
    std::lock_guard lock(control_mu_);
    recording_device_.clear();
    return 0;
  }
  std::int32_t PlayoutIsAvailable(bool* a) override {
    *a = true;
    return 0;
  }
  std::int32_t RecordingIsAvailable(bool* a) override {
    *a = true;
    return 0;
  }
  std::int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return initialized_; }
  std::int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return initialized_; }

  // What was started is kept going: playout or recording that the server
  // dropped (it restarted) starts again by itself once the server takes it,
  // as the caller asks only once.
  std::int32_t StartPlayout() override {
    std::lock_guard lock(control_mu_);
    want_playout_ = true;
    keep_going();
    return start_playout(false);
  }
  std::int32_t StopPlayout() override {
    std::lock_guard lock(control_mu_);
    want_playout_ = false;
    return stop_playout();
  }
  bool Playing() const override {
    std::lock_guard lock(state_mu_);
    return playing();
  }
  std::int32_t StartRecording() override {
    std::lock_guard lock(control_mu_);
    want_recording_ = true;
    keep_going();
    return start_recording(false);
  }
  std::int32_t StopRecording() override {
    std::lock_guard lock(control_mu_);
    want_recording_ = false;
    return stop_recording();
  }
  bool Recording() const override {
    std::lock_guard lock(state_mu_);
    return recording();
  }
  bool SpeakerIsInitialized() const override { return initialized_; }
  bool MicrophoneIsInitialized() const override { return initialized_; }

 private:
  static std::int32_t name_of(const std::vector<Device>& list, std::uint16_t i, char* name, char* guid) {
    if (i >= list.size()) return -1;
    copy_name(list[i].name, name);
    copy_name(list[i].id, guid);
    return 0;
  }
  static std::int32_t choose(const std::vector<Device>& list, std::uint16_t i, std::string& out) {
    if (i >= list.size()) return -1;
    out = list[i].id;
    return 0;
  }
  // These, start_*, stop_* and keep's installing with `control_mu_` held;
  // the two below also with `state_mu_` alone.
  bool playing() const { return playback_ && playback_->active() && !probe_failed_.load(); }
  // The capture and its pipeline come and go together.
  bool recording() const { return capture_ && capture_->active() && !recording_failed_.load(); }
  // `again`: the keeper's try, which says nothing when it fails and may
  // bring streams it opened without the lock.
  std::int32_t start_playout(bool again, std::unique_ptr<PulsePlayback> opened = nullptr,
                             std::unique_ptr<PulseCapture> capture = nullptr);
  std::int32_t stop_playout();
  std::int32_t start_recording(bool again, std::unique_ptr<PulseCapture> opened = nullptr);
  std::int32_t stop_recording();
  // A start of the caller's: the keeper runs, and may try again at once.
  void keep_going() {
    if (!keeper_) keeper_ = std::make_unique<PacedThread>("qev-pulse-keep", kKeepPeriod, [this] { keep(); });
    tries_ = 0;
    next_try_ = {};
  }
  void keep();

  void pull_once();
  static GstFlowReturn on_recorded(GstAppSink* sink, gpointer self);
  void share_clock(GstElement* pipeline);

  mutable std::mutex control_mu_;  // starting and stopping, by the caller or the keeper
  // Held only to set or take the streams and pipelines, never while one
  // stops: a thread of theirs may ask whether the device plays.
  mutable std::mutex state_mu_;
  bool want_playout_ = false, want_recording_ = false;
  std::unique_ptr<PacedThread> keeper_;
  int tries_ = 0;  // of the keeper since everything last played
  std::chrono::steady_clock::time_point next_try_{};

  std::mutex mu_;
  AudioTransport* transport_ = nullptr;
  bool initialized_ = false;
  std::vector<Device> sinks_, sources_;
  std::string playout_device_, recording_device_;
  GstElement* playout_ = nullptr;  // feeds the echo probe what is played
  std::unique_ptr<PulsePlayback> playback_;
  std::atomic<bool> probe_failed_{false};
  std::string probe_name_;  // of the running playout's echo probe
  GstClock* clock_ = nullptr;  // the system clock, once a pipeline ran
  GstClockTime base_time_ = GST_CLOCK_TIME_NONE;
  std::atomic<bool> recording_failed_{false};
  std::unique_ptr<PulseCapture> capture_;  // feeds the recording pipeline
  GstElement* playout_src_ = nullptr;
  std::unique_ptr<PacedThread> pacer_;
  std::vector<std::int16_t> play_block_ = std::vector<std::int16_t>(kBlock * 2);
  GstElement* recording_ = nullptr;
  std::vector<std::int16_t> captured_;
};

// The canceller finds the far end's block for each microphone block by
// running time, across the two pipelines: both run on the system clock from
// one base time.
void PulseAudioDevice::share_clock(GstElement* pipeline) {
  if (!clock_) {
    clock_ = gst_system_clock_obtain();
    base_time_ = gst_clock_get_time(clock_);
  }
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock_);
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline, base_time_);
}

// Each round starts again what the caller wants and the server dropped. A
// round that fails says nothing: the caller's own start said it.
// Tries since everything last played are 1, 2, 4, then 8 s apart, so a
// stream that the server drops at once is not reopened every second. The
// streams are opened without the lock, with a short limit: a server that
// takes the connection and never answers holds up no caller, and a stop
// waits at most for the limit.
void PulseAudioDevice::keep() {
  bool restart_playout = false, restart_recording = false, open_recording = false;
  std::string play_on, record_from;
  {
    std::lock_guard lock(control_mu_);
    restart_playout = want_playout_ && !playing();
    restart_recording = want_recording_ && !recording();
    if (!restart_playout && !restart_recording) {
      tries_ = 0;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try_) return;
    tries_ = std::min(tries_ + 1, 4);
    next_try_ = now + std::chrono::seconds(1 << (tries_ - 1));
    // A new playout reopens an open microphone, on its new probe.
    open_recording = restart_recording || (restart_playout && recording_ != nullptr);
    play_on = playout_device_;
    record_from = recording_device_;
  }
  std::unique_ptr<PulsePlayback> playback;
  std::unique_ptr<PulseCapture> capture;
  if (restart_playout) playback = std::make_unique<PulsePlayback>(play_on, kKeeperTimeout);
  if (open_recording && (!restart_playout || playback->active()))
    capture = std::make_unique<PulseCapture>(record_from, kKeeperTimeout);
  std::lock_guard lock(control_mu_);
  // What the caller changed meanwhile holds; these streams then just go.
  if (play_on != playout_device_ || record_from != recording_device_) return;
  if (playback && playback->active() && want_playout_ && !playing() &&
      start_playout(true, std::move(playback), recording_ ? std::move(capture) : nullptr) == 0)
    bridge_log(Severity::Info, kPulseDeviceTag, "audio playout started again");
  if (capture && capture->active() && want_recording_ && !recording() && start_recording(true, std::move(capture)) == 0)
    bridge_log(Severity::Info, kPulseDeviceTag, "audio recording started again");
}

std::int32_t PulseAudioDevice::start_playout(bool again, std::unique_ptr<PulsePlayback> opened,
                                             std::unique_ptr<PulseCapture> capture) {
  if (playing()) return 0;
  stop_playout();  // one whose server went away starts afresh
  // Each block reaches the probe as it is written, stamped with the time it
  // will be heard, so the canceller has it before its echo. What waits for
  // the probe is bounded, the oldest going first. A probe of its own name:
  // the canceller takes the first probe of a name, and the last playout's
  // may still be there while the microphone moves to the new one.
  static std::atomic<unsigned> probes{0};
  probe_name_ = "qev_echo_probe_" + std::to_string(probes.fetch_add(1));
  const std::string launch =
      "appsrc name=src is-live=true format=time min-latency=0 max-time=500000000 leaky-type=downstream "
      "caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! "
      "webrtcechoprobe name=" + probe_name_ + " ! fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) {
    if (!again)
      bridge_log(Severity::Error, kPulseDeviceTag, std::string("playout pipeline: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return -1;
  }
  const auto fail = [&](const char* why) {
    if (!again) bridge_log(Severity::Error, kPulseDeviceTag, why);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return -1;
  };
  auto playback = opened ? std::move(opened) : std::make_unique<PulsePlayback>(playout_device_, kConnectTimeout);
  if (!playback->active()) return fail("Core Audio method failed (hr=-1)");  // a marker the classifier knows
  watch_bus(pipeline, &probe_failed_);
  share_clock(pipeline);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("echo probe did not start");
  {
    std::lock_guard lock(state_mu_);
    playout_src_ = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    playout_ = pipeline;
    playback_ = std::move(playback);
  }
  pacer_ = std::make_unique<PacedThread>("qev-pulse-play", std::chrono::milliseconds(10), [this] { pull_once(); });
  if (recording_) {
    // The canceller takes its probe only when its pipeline starts, so an open
    // microphone is reopened on the new one.
    stop_recording();
    if (start_recording(again, std::move(capture)) != 0 && !again)
      bridge_log(Severity::Error, kPulseDeviceTag, "recording could not be restarted with echo cancellation");
  }
  return 0;
}

void PulseAudioDevice::pull_once() {
  std::size_t out = 0;
  std::int64_t elapsed = -1, ntp = -1;
  {
    std::lock_guard lock(mu_);
    if (!transport_) std::fill(play_block_.begin(), play_block_.end(), 0);
    else transport_->NeedMorePlayData(kBlock, 4, 2, kRate, play_block_.data(), out, &elapsed, &ntp);
  }
  const auto heard_at = playback_->write(play_block_.data(), clock_);
  if (!heard_at) return;  // dropped: the canceller must not expect it
  GstBuffer* buffer = gst_buffer_new_memdup(play_block_.data(), play_block_.size() * sizeof(std::int16_t));
  GST_BUFFER_PTS(buffer) = *heard_at - base_time_;
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(kBlock) * GST_SECOND / kRate;
  gst_app_src_push_buffer(GST_APP_SRC(playout_src_), buffer);
}

std::int32_t PulseAudioDevice::stop_playout() {
  if (pacer_) pacer_->stop();
  pacer_.reset();
  std::unique_ptr<PulsePlayback> playback;
  GstElement *playout = nullptr, *src = nullptr;
  {
    std::lock_guard lock(state_mu_);
    playback = std::move(playback_);
    playout = std::exchange(playout_, nullptr);
    src = std::exchange(playout_src_, nullptr);
  }
  playback.reset();
  if (!playout) return 0;
  gst_element_set_state(playout, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(playout);
  return 0;
}

GstFlowReturn PulseAudioDevice::on_recorded(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<PulseAudioDevice*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
    self->captured_.insert(self->captured_.end(), samples, samples + map.size / sizeof(std::int16_t));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  std::lock_guard lock(self->mu_);
  while (self->captured_.size() >= kBlock) {
    if (self->transport_) self->transport_->RecordedDataIsAvailable(self->captured_.data(), kBlock, 2, 1, kRate);
    self->captured_.erase(self->captured_.begin(), self->captured_.begin() + kBlock);
  }
  return GST_FLOW_OK;
}

std::int32_t PulseAudioDevice::start_recording(bool again, std::unique_ptr<PulseCapture> opened) {
  if (recording()) return 0;
  stop_recording();  // one whose server went away starts afresh
  // Echo cancellation needs the playout's probe; without playout it stays off.
  const bool echo = playout_ != nullptr;
  std::string launch = "appsrc name=src is-live=true format=time min-latency=0 max-time=500000000 "
                       "leaky-type=downstream caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 ! "
                       "webrtcdsp name=dsp probe=" + (echo ? probe_name_ : std::string("none")) +
                       " gain-control=true noise-suppression=true echo-cancel=" +
                       std::string(echo ? "true" : "false") +
                       " ! appsink name=sink sync=false emit-signals=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) {
    if (!again)
      bridge_log(Severity::Error, kPulseDeviceTag, std::string("recording pipeline: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return -1;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &PulseAudioDevice::on_recorded;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  watch_bus(pipeline, &recording_failed_);
  share_clock(pipeline);
  const auto fail = [&] {
    // A marker the classifier knows.
    if (!again) bridge_log(Severity::Error, kPulseDeviceTag, "capturing did not start up properly");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return -1;
  };
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return fail();
  auto capture = opened ? std::move(opened) : std::make_unique<PulseCapture>(recording_device_, kConnectTimeout);
  if (!capture->active()) return fail();
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  capture->attach(clock_, base_time_, GST_APP_SRC(src));
  gst_object_unref(src);
  std::lock_guard lock(state_mu_);
  capture_ = std::move(capture);
  recording_ = pipeline;
  return 0;
}

std::int32_t PulseAudioDevice::stop_recording() {
  std::unique_ptr<PulseCapture> capture;
  GstElement* recording = nullptr;
  {
    std::lock_guard lock(state_mu_);
    capture = std::move(capture_);
    recording = std::exchange(recording_, nullptr);
  }
  capture.reset();
  if (!recording) return 0;
  gst_element_set_state(recording, GST_STATE_NULL);
  gst_object_unref(recording);
  captured_.clear();
  return 0;
}

}  // namespace

std::shared_ptr<AudioDeviceModule> make_pulse_device() { return std::make_shared<PulseAudioDevice>(); }

}  // namespace rtc_bridge::impl
