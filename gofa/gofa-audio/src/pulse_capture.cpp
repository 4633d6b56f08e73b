/*
 * Records from a PulseAudio source through a main loop that the calling thread turns itself.
 * connect() brings up the context, looks up the source and starts the stream; after that pump()
 * turns the loop once per call. Audio arrives in a callback run by that turn, which converts it to
 * floats and passes it to deliver(). Callbacks cannot return errors, so they leave flags that are
 * checked after the turn. A capture of the server's default source also watches that default and
 * ends when it changes. Use it in the order open(), repeated pump(), stop(), on one thread.
 */
#include "pulse_capture.hpp"

#include <fmt/format.h>

#include "qev/log/log.hpp"

#include <cstdlib>
#include <cstring>

namespace gofa::audio::impl {
namespace {

using tavro::support::err;
using tavro::support::Ok;

constexpr int kPumpWaitMs = 100;
constexpr int kMaxReadsPerStep = 64;
// Upper bound between default checks, so a change is still noticed if no server event arrives.
constexpr auto kDefaultCheckEvery = std::chrono::seconds(2);
constexpr auto kConnectLimit = std::chrono::seconds(10);

std::string context_text(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

struct SourceLookup {
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string name;
  std::string description;
};

struct ServerLookup {
  bool done = false;
  std::optional<std::string> default_source;
};

}  // namespace

// One turn of the loop; the callbacks run inside the dispatch. PulseAudio takes the timeout in
// microseconds, so 100 ms becomes 100000.
bool PulseCapture::iterate(int timeout_ms) {
  if (pa_mainloop_prepare(loop_, timeout_ms * 1000) < 0) return false;
  if (pa_mainloop_poll(loop_) < 0) return false;
  return pa_mainloop_dispatch(loop_) >= 0;
}

// Runs the loop until the operation completes, the context fails or the
// capture is stopped meanwhile.
bool PulseCapture::wait_for(pa_operation* op) {
  // Takes over the reference to the operation. A null one, from a request that could not be made,
  // counts as failure.
  if (!op) return false;
  bool done = false;
  while (!done) {
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
      done = true;
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !iterate(kPumpWaitMs)) break;
    // Locked after the turn, not across it: the read callback takes the same non-recursive mutex
    // in deliver() and would deadlock.
    std::lock_guard lock(control_.mu);
    if (!control_.running) break;
  }
  // A cancelled operation is no longer running either, so completion is checked separately.
  const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return ok;
}

tavro::support::Result<std::unique_ptr<PulseCapture>, AudioError> PulseCapture::open(const Selection& selection,
                                                                                      Control& control) {
  std::unique_ptr<PulseCapture> self(new PulseCapture(control));
  // On failure the half-built object is destroyed here, and its destructor releases whatever
  // connect() had created.
  if (auto r = self->connect(selection); !r) return err(std::move(r).error());
  return self;
}

tavro::support::Result<void, AudioError> PulseCapture::connect(const Selection& selection) {
  strict_ = selection.strict;
  loop_ = pa_mainloop_new();
  if (!loop_) return err(AudioError::backend("main loop unavailable"));
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "Qev");
  if (!context_) return err(AudioError::backend("context unavailable"));
  // With this flag a sound server that is not running is an error and is not started by the
  // connection.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return err(AudioError::unavailable(context_text(context_)));
  // Shared by the context and the stream: if the context and the lookups take 7 s, the stream has
  // 3 s left.
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline || !iterate(kPumpWaitMs))
      return err(AudioError::unavailable(context_text(context_)));
    std::lock_guard lock(control_.mu);
    if (!control_.running) return err(AudioError::unavailable("stopped while connecting"));
  }

  std::string source;
  const char* client_default = std::getenv("PULSE_SOURCE");
  if (selection.device_id) {
    source = *selection.device_id;
  } else if (client_default != nullptr && *client_default != '\0') {
    // What PulseAudio gives a client that names no source; it does not
    // follow the server's default.
    source = client_default;
  } else {
    ServerLookup server;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* s = static_cast<ServerLookup*>(u);
          s->done = true;
          // Copied because the info is valid during the callback alone. An empty name counts as no
          // default.
          if (i && i->default_source_name && *i->default_source_name) s->default_source = i->default_source_name;
        },
        &server);
    if (!wait_for(op) || !server.default_source)
      return err(AudioError::unavailable(fmt::format("no input device: {}", context_text(context_))));
    source = *server.default_source;
    // Set on this path alone; its presence turns on the watching of the default.
    default_name_ = source;
  }

  SourceLookup info;
  auto* op = pa_context_get_source_info_by_name(
      context_, source.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* s = static_cast<SourceLookup*>(u);
        // The list ends with an extra call that carries no source, which must not touch the
        // result.
        if (eol != 0 || !i) return;
        s->found = true;
        s->spec = i->sample_spec;
        s->map = i->channel_map;
        s->name = i->name ? i->name : "";
        s->description = i->description ? i->description : "";
      },
      &info);
  if (!wait_for(op) || !info.found) {
    if (selection.device_id) return err(AudioError::unavailable("selected input unavailable"));
    return err(AudioError::unavailable(fmt::format("no input device: {}", context_text(context_))));
  }
  spec_ = info.spec;
  // The same limits as in deliver(), so an unsuitable source fails at open and not at its first
  // buffer.
  if (strict_ && (spec_.channels < 1 || spec_.channels > 8 || spec_.rate < 8000 || spec_.rate > 384000))
    return err(AudioError::unavailable("unsupported input format"));
  switch (spec_.format) {
    case PA_SAMPLE_FLOAT32LE: kind_ = SampleKind::Float32; break;
    case PA_SAMPLE_S16LE: kind_ = SampleKind::Int16; break;
    case PA_SAMPLE_S32LE: kind_ = SampleKind::Int32; break;
    default: {
      const bool is_float = spec_.format == PA_SAMPLE_FLOAT32BE;
      // Used for the error text alone: a 24-bit integer source, for instance, reads "Int 24 bit".
      const auto bits = pa_sample_format_valid(spec_.format) ? pa_sample_size_of_format(spec_.format) * 8 : 0;
      return err(AudioError::unavailable(
          AudioError::backend(fmt::format("unsupported capture format {} {} bit", is_float ? "Float" : "Int", bits))
              .text()));
    }
  }
  label_ = fmt::format("PulseAudio microphone {} ({} Hz, {} ch)", info.description, spec_.rate, spec_.channels);

  // The source's own format, unconverted; a source that goes away fails the
  // stream instead of moving it elsewhere.
  stream_ = pa_stream_new(context_, "Qev microphone", &spec_, &info.map);
  if (!stream_) return err(AudioError::unavailable(AudioError::backend(context_text(context_)).text()));
  pa_stream_set_read_callback(
      stream_, [](pa_stream*, size_t, void* u) { static_cast<PulseCapture*>(u)->read_available(); }, this);
  pa_buffer_attr attr;
  // All bits set is PulseAudio's value for "let the server choose", so the fields other than
  // fragsize keep the server's defaults.
  std::memset(&attr, 0xff, sizeof attr);
  // Asks for fragments of 10 ms: at 48000 Hz with two float channels that is 480 frames of 8
  // bytes, 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec_));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_NO_REMAP_CHANNELS);
  if (pa_stream_connect_record(stream_, info.name.c_str(), &attr, flags) < 0)
    return err(AudioError::unavailable(AudioError::backend(context_text(context_)).text()));
  for (;;) {
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline || !iterate(kPumpWaitMs))
      return err(AudioError::unavailable(AudioError::backend(context_text(context_)).text()));
    std::lock_guard lock(control_.mu);
    if (!control_.running) return err(AudioError::unavailable("stopped while connecting"));
  }
  // Tells stop() that there is a stream to disconnect; failures before this point are left to the
  // destructor.
  started_ = true;

  if (default_name_) {
    // The callback just marks a check as due, and pump() makes the query. Server events also cover
    // other changes, so the names are compared before the capture ends.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* u) {
          static_cast<PulseCapture*>(u)->default_check_due_ = true;
        },
        this);
    if (auto* sub = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(sub);
    last_default_check_ = std::chrono::steady_clock::now();
  }
  return Ok{};
}

void PulseCapture::read_available() {
  if (refused_ || read_error_) return;
  const std::size_t frame_bytes = pa_frame_size(&spec_);
  const std::size_t sample_bytes = pa_sample_size(&spec_);
  // In strict mode the cap bounds one callback, so control returns to the caller, which then looks
  // for a stop.
  for (int reads = 0; !strict_ || reads < kMaxReadsPerStep; ++reads) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      read_error_ = context_text(context_);
      return;
    }
    // Zero bytes means the buffer is empty, and there is no fragment to drop.
    if (bytes == 0) break;
    if (!data) {
      samples_.insert(samples_.end(), bytes / frame_bytes * spec_.channels, 0.0F);  // a hole is silence
    } else {
      const auto* p = static_cast<const std::uint8_t*>(data);
      const std::size_t count = bytes / frame_bytes * spec_.channels;
      for (std::size_t i = 0; i < count; ++i, p += sample_bytes) {
        switch (kind_) {
          case SampleKind::Float32: {
            float f;
            // Copied bytewise, as the fragment need not be aligned for the sample type.
            std::memcpy(&f, p, 4);
            samples_.push_back(f);
            break;
          }
          case SampleKind::Int16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            // Maps -32768 to -1.0 and 32767 to just under 1.0.
            samples_.push_back(static_cast<float>(v) * (1.0F / 32768.0F));
            break;
          }
          case SampleKind::Int32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            // The largest value, 2147483647, rounds up to 2147483648 as a float and so gives
            // exactly 1.0.
            samples_.push_back(static_cast<float>(v) * (1.0F / 2147483648.0F));
            break;
          }
        }
      }
    }
    // Follows the conversion because it invalidates the data pointer. Without it the next peek
    // would return the same fragment.
    pa_stream_drop(stream_);
  }
  if (samples_.size() >= spec_.channels) {
    // The refusal is kept in a flag, which the capture thread reads through refused() after the
    // pump.
    if (!deliver(control_, samples_, spec_.channels, spec_.rate)) refused_ = true;
    samples_.clear();
  }
}

// Sends the query without waiting; the reply arrives in a later turn of the loop and is compared
// by pump().
void PulseCapture::query_default() {
  default_query_pending_ = true;
  // Cleared before the request, so a change reported while the reply is under way leads to another
  // query.
  default_check_due_ = false;
  last_default_check_ = std::chrono::steady_clock::now();
  auto* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* self = static_cast<PulseCapture*>(u);
        self->default_query_pending_ = false;
        if (i && i->default_source_name) self->current_default_ = i->default_source_name;
      },
      this);
  if (op) {
    pa_operation_unref(op);
  } else {
    default_query_pending_ = false;  // a failed lookup is tried again later
  }
}

tavro::support::Result<PulseCapture::Step, AudioError> PulseCapture::pump() {
  if (!iterate(kPumpWaitMs)) return err(AudioError::backend("main loop failed"));
  // Checked right after the turn, since the read callback that sets it runs inside iterate().
  if (read_error_) return err(AudioError::backend(*read_error_));
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
    return err(AudioError::backend(context_text(context_)));
  if (default_name_) {
    if (current_default_ && *current_default_ != *default_name_) {
      QEV_INFO("gofa_audio::mic").msg("default device changed to {}", *current_default_);
      return Step::Ended;
    }
    const auto now = std::chrono::steady_clock::now();
    // At most one query is under way at a time.
    if (!default_query_pending_ && (default_check_due_ || now - last_default_check_ >= kDefaultCheckEvery))
      query_default();
  }
  return Step::Continue;
}

tavro::support::Result<void, AudioError> PulseCapture::stop() {
  samples_.clear();
  // A failed disconnect is remembered, so a repeated stop cannot turn into a clean one.
  if (stop_failed_) return err(AudioError::backend("microphone stop unconfirmed"));
  if (started_) {
    // A stream that has already failed or ended needs no disconnect and counts as stopped.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) < 0) {
      stop_failed_ = true;
      return err(AudioError::backend(context_text(context_)));
    }
    started_ = false;
  }
  return Ok{};
}

// Also cleans up after a connect() that failed halfway, hence the null checks. Callbacks are
// removed first because they hold a pointer to this object, and the loop is freed last because the
// context runs on it.
PulseCapture::~PulseCapture() {
  if (stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
  }
  if (context_) {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

}  // namespace gofa::audio::impl
