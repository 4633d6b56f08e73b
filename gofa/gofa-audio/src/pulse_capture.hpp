#pragma once
// One PulseAudio record stream, driven entirely from the capture thread by a
// plain (not threaded) main loop: no PulseAudio thread ever holds our locks.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_control.hpp"
#include "gofa/audio/error.hpp"
#include "tavro/support/result.hpp"

namespace gofa::audio::impl {

struct Selection {
  std::optional<std::string> device_id;  // a source name; none takes the default source
  bool strict = true;
};

enum class SampleKind { Float32, Int16, Int32 };

class PulseCapture {
 public:
  enum class Step { Continue, Ended };

  static tavro::support::Result<std::unique_ptr<PulseCapture>, AudioError> open(const Selection& selection,
                                                                                Control& control);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Waits up to 100 ms for audio, delivers what arrived and watches the default source.
  tavro::support::Result<Step, AudioError> pump();
  // True once a delivered buffer was refused; the capture must end.
  bool refused() const { return refused_; }
  tavro::support::Result<void, AudioError> stop();
  const std::string& label() const { return label_; }

 private:
  explicit PulseCapture(Control& control) : control_(control) {}
  tavro::support::Result<void, AudioError> connect(const Selection& selection);
  bool iterate(int timeout_ms);
  bool wait_for(pa_operation* op);
  void read_available();
  void query_default();

  Control& control_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  SampleKind kind_ = SampleKind::Float32;
  std::string label_;
  std::vector<float> samples_;
  bool strict_ = true;
  bool started_ = false;
  bool stop_failed_ = false;
  bool refused_ = false;
  std::optional<std::string> read_error_;
  // The default source opened, when the selection named none.
  std::optional<std::string> default_name_;
  std::optional<std::string> current_default_;
  bool default_query_pending_ = false;
  bool default_check_due_ = false;
  std::chrono::steady_clock::time_point last_default_check_{};
};

}  // namespace gofa::audio::impl
