// The service object: request sending with a three-second answer limit, the
// listener slot and the events thread that debounces change notices.
#include <pthread.h>

#include <thread>

#include "event_debounce.hpp"
#include "pulse_endpoints.hpp"
#include "qev/media/audio_endpoint_service.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {

namespace impl {

namespace {
// Connects callers to two detached threads through one shared state object. A listing queues a
// promise, wakes the endpoint thread and waits a limited time for the answer; change notices are
// counted under the state's mutex and merged by the events thread before it calls the listener.
// Startup brings up the endpoint thread first and the events thread only after a good answer. The
// listener has its own mutex, so swapping it does not contend with requests.
constexpr auto kAnswerLimit = std::chrono::seconds(3);
}

void EndpointShared::post_event() {
  {
    std::lock_guard lock(mu);
    ++pending_events;
  }
  events_cv.notify_all();
}

void run_events_thread(const std::shared_ptr<EndpointShared>& shared) {
  tavro::support::name_this_thread("qev-mmdevice-ev");
  // Events at 0 and 50 ms fire at 170 ms; events that keep coming every 100 ms fire at 600 ms, the
  // upper bound.
  EventDebounce debounce(std::chrono::milliseconds(120), std::chrono::milliseconds(600));
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (debounce.pending()) {
      // A burst in progress still fires after the thread was told to end.
      shared->events_cv.wait_until(lock, debounce.deadline(),
                                   [&] { return shared->pending_events > 0; });
    } else {
      shared->events_cv.wait(lock, [&] { return shared->pending_events > 0 || shared->events_closed; });
    }
    const auto now = EventDebounce::Clock::now();
    if (shared->pending_events > 0) {
      // However many notices piled up, they count as one event; the loop then waits again on the
      // moved deadline.
      shared->pending_events = 0;
      debounce.on_event(now);
      continue;
    }
    if (debounce.fire(now)) {
      // Listing and post_event both need this mutex, so it must not be held while the listener
      // runs.
      lock.unlock();
      EndpointListener listener;
      {
        std::lock_guard slot(shared->listener_mu);
        listener = shared->listener;
      }
      if (listener) (*listener)();
      // Lets go of the copy before locking again, so that a listener replaced meanwhile is not
      // destroyed under the mutex.
      listener.reset();
      lock.lock();
      continue;
    }
    if (shared->events_closed && !debounce.pending()) {
      // The server went away under a live service: one last notice, so the
      // listener lists again and learns that the endpoints are gone.
      if (!shared->server_lost) return;
      lock.unlock();
      EndpointListener listener;
      {
        std::lock_guard slot(shared->listener_mu);
        listener = shared->listener;
      }
      if (listener) (*listener)();
      return;
    }
  }
}

class EndpointService final : public AudioEndpointService {
 public:
  explicit EndpointService(std::shared_ptr<EndpointShared> shared) : shared_(std::move(shared)) {}
  // Does not join: the threads hold the shared state themselves, and this only closes the request
  // queue and wakes the endpoint thread.
  ~EndpointService() override {
    std::lock_guard lock(shared_->mu);
    shared_->requests_closed = true;
    shared_->wake();
  }

  SnapshotResult list_endpoints(bool output) override {
    auto reply = std::make_shared<std::promise<SnapshotResult>>();
    auto answer = reply->get_future();
    {
      std::lock_guard lock(shared_->mu);
      // Checked under the same lock as the push, so no request is queued after closing.
      if (shared_->requests_closed)
        return tavro::support::err(core::DeviceError::backend("the audio endpoint thread is gone"));
      shared_->requests.push_back({std::move(reply), output});
      shared_->wake();
    }
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
      return tavro::support::err(
          core::DeviceError::backend("the audio endpoint service did not answer"));
    // The queue holds the only promise; if it is dropped unanswered, get() throws and the caller
    // gets an error.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return tavro::support::err(core::DeviceError::backend("the audio endpoint thread is gone"));
    }
  }

  // The old listener is released after the lock. A call the events thread has already copied may
  // still run after this returns.
  void set_listener(EndpointListener listener) override {
    EndpointListener old;
    {
      std::lock_guard lock(shared_->listener_mu);
      old = std::exchange(shared_->listener, std::move(listener));
    }
  }
  void clear_listener() override { set_listener(nullptr); }

 private:
  std::shared_ptr<EndpointShared> shared_;
};

}  // namespace impl

tavro::support::Result<std::shared_ptr<AudioEndpointService>, core::DeviceError>
start_audio_endpoint_service(const EnvSource& env) {
  using tavro::support::err;
  if (real_devices_disabled(env))
    return err(core::DeviceError{core::DeviceErrorKind::PermissionDenied, {}});
  auto shared = std::make_shared<impl::EndpointShared>();
  shared->client_sink = env.lookup("PULSE_SINK").value_or("");
  shared->client_source = env.lookup("PULSE_SOURCE").value_or("");
  std::promise<tavro::support::Result<void, core::DeviceError>> started;
  auto started_answer = started.get_future();
  try {
    std::thread(impl::run_endpoint_thread, shared, std::move(started)).detach();
  } catch (const std::system_error&) {
    return err(core::DeviceError::backend("audio endpoint thread unavailable"));
  }
  // No service object exists yet whose destructor would close the queue, so failed starts must do
  // it here.
  const auto close = [&] {
    std::lock_guard lock(shared->mu);
    shared->requests_closed = true;
    shared->wake();
  };
  if (started_answer.wait_for(impl::kAnswerLimit) != std::future_status::ready) {
    close();
    return err(core::DeviceError::backend("the audio endpoint service did not answer"));
  }
  tavro::support::Result<void, core::DeviceError> result = tavro::support::Ok{};
  try {
    result = started_answer.get();
  } catch (const std::future_error&) {
    result = err(core::DeviceError::backend("the audio endpoint service did not answer"));
  }
  if (!result) return err(std::move(result).error());
  try {
    std::thread(impl::run_events_thread, shared).detach();
  } catch (const std::system_error&) {
    close();
    return err(core::DeviceError::backend("audio endpoint thread unavailable"));
  }
  return std::shared_ptr<AudioEndpointService>(std::make_shared<impl::EndpointService>(shared));
}

}  // namespace qev::media
