// The endpoint thread: owns one PulseAudio context on a plain main loop,
// answers list requests in order and turns server events into change notices.
// Only additions, removals, name changes and default changes count: the server
// reports a "change" for every volume step.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <map>
#include <vector>

#include "pulse_endpoints.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media::impl {

// The endpoint thread connects to the sound server, subscribes to its events and fills a cache of
// sinks, sources and default names. It then sleeps in the PulseAudio loop until an event or a
// queued request wakes it. A request makes it list one direction afresh and fulfil the caller's
// promise, while events reach static callbacks that compare the news with the cache and post a
// notice if it matters. Callers and the thread meet only in the shared record, whose queue,
// closing flags and loop pointer are used under `mu`. The loop pointer is null outside the
// thread's run, hence the test here.
void EndpointShared::wake() {
  if (loop) pa_mainloop_wakeup(loop);
}

namespace {

using tavro::support::err;

core::DeviceError pulse_error(int code) {
  if (code == PA_ERR_ACCESS) return {core::DeviceErrorKind::PermissionDenied, {}};
  return core::DeviceError::backend(std::string("audio endpoint request failed: ") +
                                    pa_strerror(code));
}

// A null property list and a missing key both come back as an empty string, so callers can compare
// the result without a null check.
std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Headsets stand for the communications role, which the sound server lacks.
bool is_headset(const pa_proplist* p) {
  const auto form = prop(p, PA_PROP_DEVICE_FORM_FACTOR);
  return form == "headset" || form == "handset";
}

// The headset mark stays in the cache: it only helps to choose the communications default and is
// not copied into a snapshot.
struct Listed {
  AudioEndpoint endpoint;
  bool headset = false;
};

// Belongs to the endpoint thread alone, so its caches need no lock. The PulseAudio callbacks carry
// a raw pointer to this object, which therefore has to stay in place until the context is
// disconnected.
class Endpoints {
 public:
  Endpoints(std::shared_ptr<EndpointShared> shared, pa_mainloop* loop, pa_context* ctx)
      : shared_(std::move(shared)), loop_(loop), ctx_(ctx) {}

  bool connect() {
    // With this flag the client library does not start a sound server of its own when none is
    // running.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      const auto state = pa_context_get_state(ctx_);
      if (state == PA_CONTEXT_READY) return true;
      // Checked after every turn of the loop, so closing the request queue also ends a connection
      // attempt that is still under way.
      if (!PA_CONTEXT_IS_GOOD(state) || closed()) return false;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
  }
  core::DeviceError last_error() const { return pulse_error(pa_context_errno(ctx_)); }

  bool subscribe() {
    pa_context_set_subscribe_callback(ctx_, &Endpoints::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribing comes before the first listings: a device that appears between the two then
    // raises an event instead of going unnoticed. Both directions are read here so that later
    // change events have names to compare with.
    return wait(pa_context_subscribe(ctx_, mask, nullptr, nullptr)) && snapshot(true) &&
           snapshot(false);
  }

  void serve() {
    for (;;) {
      // Preparing drains the wakeup pipe, so the queue is looked at only
      // after it; a request already waiting wakes the poll at once.
      if (pa_mainloop_prepare(loop_, -1) < 0) return;
      {
        // A request queued after this check is not lost either: its wake() writes to the already
        // drained pipe and ends the poll below.
        std::lock_guard lock(shared_->mu);
        if (shared_->requests_closed || !shared_->requests.empty()) pa_mainloop_wakeup(loop_);
      }
      if (pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) return;
      // Only a broken connection sets the lost mark. The other ways out of this loop leave it
      // false, and run_endpoint_thread reports a lost server from it.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        lost_ = true;
        return;
      }
      std::deque<EndpointRequest> batch;
      {
        std::lock_guard lock(shared_->mu);
        if (shared_->requests_closed) return;
        // Taking the whole queue at once lets the answers be worked out without `mu`, since each
        // snapshot waits for the server twice.
        batch.swap(shared_->requests);
      }
      for (auto& r : batch) {
        if (!snapshot(r.output)) {
          r.reply->set_value(err(last_error()));
        } else {
          r.reply->set_value(make_snapshot(r.output));
        }
      }
    }
  }

 public:
  bool lost() const { return lost_; }

 private:
  bool lost_ = false;
  bool closed() {
    std::lock_guard lock(shared_->mu);
    return shared_->requests_closed;
  }

  // Turns the loop until the operation has ended, and takes over the caller's reference to it. A
  // null operation, a cancelled one or a context that is no longer ready gives false. Other
  // callbacks, on_event among them, can run inside this wait.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // Reads the endpoints of one direction and the defaults into the cache.
  bool snapshot(bool output) {
    // The callbacks collect into `fresh_`, and the cache is replaced only after the list has ended
    // well, so a failed listing leaves the previous entries in place.
    fresh_.clear();
    pa_operation* op = output ? pa_context_get_sink_info_list(ctx_, &Endpoints::on_sink, this)
                              : pa_context_get_source_info_list(ctx_, &Endpoints::on_source, this);
    if (!wait(op)) return false;
    (output ? sinks_ : sources_) = fresh_;
    return wait(pa_context_get_server_info(ctx_, &Endpoints::on_server, this));
  }

  // The system default is what a stream that names no device gets: the
  // client's configured device, else the server's default (a headset for calls).
  EndpointSnapshot make_snapshot(bool output) const {
    // Example: with sinks 3 "a" (a headset) and 7 "b", server default "b" and no client device,
    // the console default is "b" and the communications default "a". If the client's configuration
    // names "b", both are "b". A default that is not among the listed endpoints leaves the console
    // default unset.
    EndpointSnapshot s;
    const auto& listed = output ? sinks_ : sources_;
    const auto& client = output ? shared_->client_sink : shared_->client_source;
    s.client_named = !client.empty();
    const auto& def = s.client_named ? client : output ? default_sink_ : default_source_;
    for (const auto& [index, l] : order(listed)) {
      s.endpoints.push_back(l.endpoint);
      if (l.endpoint.id == def) s.console_default = def;
      if (l.headset && !s.client_named && !s.communications_default)
        s.communications_default = l.endpoint.id;
    }
    if (!s.communications_default) s.communications_default = s.console_default;
    return s;
  }

  static std::vector<std::pair<std::uint32_t, Listed>> order(
      const std::map<std::uint32_t, Listed>& m) {
    return {m.begin(), m.end()};  // by server index: the order devices appeared
  }

  static void keep(Endpoints* self, std::uint32_t index, const char* name, const char* desc,
                   const pa_proplist* props) {
    // The server's name serves as the id, because the defaults are given by that name, and the
    // description is what on_changed compares as the display name. For Bluetooth, either the bus
    // property or the name is enough.
    if (!name || !desc) return;  // an endpoint without a name is left out
    self->fresh_[index] = {{name, desc, bluetooth_bus(prop(props, PA_PROP_DEVICE_BUS)) ||
                                            bluetooth_bus(name)},
                           is_headset(props)};
  }
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* self) {
    // PulseAudio calls this once per entry with `eol` 0, then once more with a nonzero value for
    // the end or an error, when there is no entry to read.
    if (eol == 0 && i) keep(static_cast<Endpoints*>(self), i->index, i->name, i->description, i->proplist);
  }
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* self) {
    // A valid `monitor_of_sink` marks a source that replays a sink's output; those are not
    // microphones and are left out.
    if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
      keep(static_cast<Endpoints*>(self), i->index, i->name, i->description, i->proplist);
  }
  static void on_server(pa_context*, const pa_server_info* i, void* userdata) {
    auto* self = static_cast<Endpoints*>(userdata);
    if (!i) return;
    std::string sink = i->default_sink_name ? i->default_sink_name : "";
    std::string source = i->default_source_name ? i->default_source_name : "";
    // The first answer only fills in the defaults, without a notice. Snapshots come through here
    // too, so a change is announced by whichever query sees it first, and storing the new names
    // below keeps the next one quiet.
    if (self->have_defaults_ && (sink != self->default_sink_ || source != self->default_source_))
      self->shared_->post_event();
    self->default_sink_ = std::move(sink);
    self->default_source_ = std::move(source);
    self->have_defaults_ = true;
  }

  // A changed endpoint counts only when its name changed.
  template <class Info>
  static void on_changed(Endpoints* self, std::map<std::uint32_t, Listed>& cache, const Info* i) {
    if (!i || !i->description) return;
    auto it = cache.find(i->index);
    // An index that is not cached yet is ignored, as its addition has its own event. Storing the
    // new name makes a repeated event for it silent.
    if (it != cache.end() && it->second.endpoint.name != i->description) {
      it->second.endpoint.name = i->description;
      self->shared_->post_event();
    }
  }
  static void on_sink_changed(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* s = static_cast<Endpoints*>(self);
    if (eol == 0) on_changed(s, s->sinks_, i);
  }
  static void on_source_changed(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* s = static_cast<Endpoints*>(self);
    if (eol == 0) on_changed(s, s->sources_, i);
  }

  // Runs inside the loop, which must not be entered again from a callback, so the queries are
  // started here and not waited for; their answers arrive in on_server or the two changed
  // callbacks.
  static void on_event(pa_context* ctx, pa_subscription_event_type_t t, std::uint32_t index,
                       void* userdata) {
    auto* self = static_cast<Endpoints*>(userdata);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* op = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      op = pa_context_get_server_info(ctx, &Endpoints::on_server, self);
    } else if (type != PA_SUBSCRIPTION_EVENT_CHANGE) {
      self->shared_->post_event();  // added or removed
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      op = pa_context_get_sink_info_by_index(ctx, index, &Endpoints::on_sink_changed, self);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      op = pa_context_get_source_info_by_index(ctx, index, &Endpoints::on_source_changed, self);
    }
    // This gives up only our reference; the context keeps the operation going until its answer is
    // in.
    if (op) pa_operation_unref(op);
  }

  std::shared_ptr<EndpointShared> shared_;
  pa_mainloop* loop_;
  pa_context* ctx_;
  std::map<std::uint32_t, Listed> sinks_, sources_, fresh_;
  std::string default_sink_, default_source_;
  bool have_defaults_ = false;
};

}  // namespace

void run_endpoint_thread(const std::shared_ptr<EndpointShared>& shared,
                         std::promise<tavro::support::Result<void, core::DeviceError>> started) {
  tavro::support::name_this_thread("qev-mmdevice");
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = loop ? pa_context_new(pa_mainloop_get_api(loop), "qev-endpoints") : nullptr;
  if (ctx) {
    {
      std::lock_guard lock(shared->mu);
      shared->loop = loop;
    }
    Endpoints endpoints(shared, loop, ctx);
    if (endpoints.connect() && endpoints.subscribe()) {
      started.set_value(tavro::support::Ok{});
      endpoints.serve();
    } else {
      started.set_value(err(endpoints.last_error()));
    }
    {
      std::lock_guard lock(shared->mu);
      // An end that the service asked for by closing the queue does not count as a lost server,
      // even if the connection broke at the same moment.
      shared->server_lost = endpoints.lost() && !shared->requests_closed;
      // Nobody serves requests any more: later ones fail at once.
      if (shared->server_lost) shared->requests_closed = true;
    }
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  } else {
    started.set_value(err(core::DeviceError::backend("audio endpoint request failed: no main loop")));
  }
  std::deque<EndpointRequest> left;
  {
    std::lock_guard lock(shared->mu);
    // Cleared under `mu` before the loop is freed at the end, so wake() can't touch a freed loop.
    // The waiting requests are moved out here and destroyed after the unlock.
    shared->loop = nullptr;
    left.swap(shared->requests);
    shared->events_closed = true;
  }
  shared->events_cv.notify_all();
  // Requests that came after the end: the destroyed promise tells the caller "gone".
  left.clear();
  if (loop) pa_mainloop_free(loop);
}

}  // namespace qev::media::impl
