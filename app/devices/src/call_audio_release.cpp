#include "qev/app/devices/call_audio_release.hpp"

#include "qev/app/calls/call_parts.hpp"

namespace qev::app::devices {

void log_route_state_word(AudioDirection d, std::string_view word) {
  calls::log_audio_route_state(d == AudioDirection::Input, word);
}

void log_release_states(const std::optional<RouteReport>& report, bool released) {
  for (auto d : {AudioDirection::Input, AudioDirection::Output}) {
    bool failed = !released;
    if (failed && report && !report->issues.empty()) failed = report->has_issue(d);
    log_route_state_word(d, failed ? "failed" : "inactive");
  }
}

bool release_call_audio(std::unique_ptr<AudioRouteWorker> worker,
                        const std::function<bool()>& release_backend, std::atomic<bool>& unsafe) {
  if (!worker) return true;
  worker->stop();
  std::optional<RouteReport> report;
  if (auto joined = worker->join()) report = std::move(*joined);
  worker.reset();
  bool released = report.has_value();
  // The backend's holders and the worker's report together: a route that
  // did not stop is unsafe even when nobody holds the device any more.
  if (released && release_backend) released = release_backend();
  if (released) released = report->issues.empty();
  log_release_states(report, released);
  if (!released) unsafe.store(true);
  return released;
}

}  // namespace qev::app::devices
