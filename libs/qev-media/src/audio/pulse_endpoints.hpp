#pragma once
// The endpoint thread's state shared with the service and the events thread.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "qev/media/audio_endpoints.hpp"

struct pa_mainloop;

namespace qev::media::impl {

using SnapshotResult = tavro::support::Result<EndpointSnapshot, core::DeviceError>;

struct EndpointRequest {
  std::shared_ptr<std::promise<SnapshotResult>> reply;
  bool output = false;
};

struct EndpointShared {
  // The devices a client that names none gets from its own configuration
  // (PULSE_SINK, PULSE_SOURCE), empty when the server's defaults apply.
  std::string client_sink, client_source;

  std::mutex mu;
  std::deque<EndpointRequest> requests;
  bool requests_closed = false;
  pa_mainloop* loop = nullptr;  // wakeups only under `mu`

  // Coalesced change notices for the events thread.
  std::condition_variable events_cv;
  unsigned pending_events = 0;
  bool events_closed = false;
  bool server_lost = false;  // the connection ended while the service lived

  std::mutex listener_mu;
  EndpointListener listener;

  void wake();  // call with `mu` held
  void post_event();
};

// Runs the endpoint thread until the request queue is closed.
void run_endpoint_thread(const std::shared_ptr<EndpointShared>& shared,
                         std::promise<tavro::support::Result<void, core::DeviceError>> started);
void run_events_thread(const std::shared_ptr<EndpointShared>& shared);

}  // namespace qev::media::impl
