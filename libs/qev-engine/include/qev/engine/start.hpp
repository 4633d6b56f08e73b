#pragma once
// Starting a session: one synchronous call turns a configuration into a
// running session task and returns its handle with the event queue.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "qev/engine/clock.hpp"
#include "qev/engine/config.hpp"
#include "qev/engine/errors.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/handle.hpp"
#include "qev/signal/queue.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

// Where the session task runs, its clock and the random source of its loop.
struct SessionRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<EngineClock> clock;     // the monotonic clock when absent
  std::unique_ptr<RandomSource> random;   // seeded from the system when absent
};

struct StartedSession {
  EngineHandle handle;
  signal::QueueReceiver<SessionEvent> events;
};

using StartResult = tavro::support::Result<StartedSession, ConfigError>;

// A call: the call service made the modules.
StartResult start_call_session(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory,
                               SessionModules modules, SessionRuntime runtime);
// A contact chat (or any session whose modules come from the configuration).
StartResult start_session(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory, SessionRuntime runtime);

struct LocalMediaFailure {
  rtc::RtcError error;
  FailureArea area = FailureArea::Audio;
};

// The local tracks of a call and what could not be made.
std::pair<std::shared_ptr<LocalMedia>, std::vector<LocalMediaFailure>> create_local_tracks(
    rtc::RtcFactory& factory, GivenAudioTrack audio_track, CameraSize camera, bool start_muted, bool camera_on);

// The local hello with its capabilities.
proto::Hello local_capabilities(const rtc::RtcFactory& factory, const SessionConfig& config);

}  // namespace qev::engine
