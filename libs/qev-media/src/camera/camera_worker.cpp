// The camera worker: one thread that owns the driver and the running capture,
// serving requests from a queue and reading samples in between.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <pthread.h>

#include "qev/log/log.hpp"
#include "qev/media/camera_backend.hpp"
#include "qev/media/device_gate.hpp"
#include "sample_handling.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {
namespace {

// Runs all camera work on one thread behind a blocking interface. WorkerBackend puts requests,
// most with a promise inside, into Queue and waits on the future, while Worker::run answers them
// and reads samples in short slices in between. The first list or start request that passes the
// device gate launches the thread, which takes over the driver; the destructor sends ShutdownReq
// and joins it. A promise destroyed without an answer raises a future_error at its caller, which
// is how an ended worker is noticed.
std::atomic<bool> g_camera_denied{false};
void note_camera_denied() {
  g_camera_denied.store(true);
}

using tavro::support::err;
using tavro::support::Result;
using DeviceList = Result<std::vector<CameraDevice>, CameraError>;
using StartResult = Result<CameraDevice, CameraError>;

CameraError unavailable() {
  return {CameraErrorKind::Other, std::string(kCameraServiceUnavailable)};
}

struct ListReq {
  std::promise<DeviceList> reply;
};
struct StartReq {
  CameraRequest request;
  CameraFrameSink frames;
  CameraNoticeSink notices;
  std::promise<StartResult> reply;
};
struct StopReq {
  std::promise<void> reply;
};
struct ShutdownReq {};
using Request = std::variant<ListReq, StartReq, StopReq, ShutdownReq>;

// How long the worker reads before it looks at the queue again.
constexpr std::chrono::milliseconds kReadSlice{20};

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> items;
  bool closed = false;  // the worker has ended

  // A request to an ended worker is dropped: its caller hears "unavailable".
  void push(Request r) {
    {
      // The check of closed and the insertion share one lock, so no request can slip in after
      // close() has emptied the queue and leave its caller waiting for good.
      std::lock_guard lock(mu);
      if (closed) return;
      items.push_back(std::move(r));
    }
    cv.notify_one();
  }
  void close() {
    // Declared before the lock and so destroyed after it is released: the queued promises break,
    // and wake their callers, with the mutex free.
    std::deque<Request> dropped;
    std::lock_guard lock(mu);
    closed = true;
    dropped.swap(items);
  }
  std::optional<Request> try_pop() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    Request r = std::move(items.front());
    items.pop_front();
    return r;
  }
  Request pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !items.empty(); });
    Request r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

// Members are destroyed in reverse order, so the handler goes before the stream it was fed from.
struct Session {
  std::unique_ptr<CameraStream> stream;
  std::unique_ptr<impl::SampleHandler> handler;
};

class Worker {
 public:
  Worker(std::unique_ptr<CameraDriver> driver, CameraWorkerOptions options,
         std::shared_ptr<Queue> queue)
      : driver_(std::move(driver)), options_(std::move(options)), queue_(std::move(queue)) {}

  Queue& queue() { return *queue_; }

  void run() {
    for (;;) {
      std::optional<Request> r;
      // A live capture polls the queue and reads when it is empty. A failed capture stays in
      // session_ until the next start, stop or shutdown but counts as idle here, so the worker
      // sleeps in pop() and reads no more.
      if (session_ && !session_->handler->failed()) {
        r = queue_->try_pop();
        if (!r) {
          read_once(kReadSlice);
          continue;
        }
      } else {
        r = queue_->pop();
      }
      if (std::holds_alternative<ShutdownReq>(*r)) break;
      if (auto* l = std::get_if<ListReq>(&*r)) l->reply.set_value(list());
      if (auto* s = std::get_if<StartReq>(&*r)) s->reply.set_value(start(*s));
      if (auto* s = std::get_if<StopReq>(&*r)) {
        stop();
        // The reply comes after stop(), so once the caller wakes the handler has made its last
        // call to the sinks.
        s->reply.set_value();
      }
    }
    stop();
  }

 private:
  // A driver that is not real passes regardless of the switches. The environment is looked up
  // again on each call, so a change takes effect on a running worker.
  bool devices_off() const {
    return driver_->real() && (options_.devices_disabled || real_devices_disabled(process_env()));
  }

  DeviceList list() {
    if (devices_off()) return err(CameraError{CameraErrorKind::Denied, {}});
    return driver_->enumerate();
  }

  void read_once(std::chrono::milliseconds limit) {
    auto m = session_->stream->read(limit);
    if (m) session_->handler->on_sample(*m);
  }

  void stop() {
    if (!session_) return;
    if (session_->handler->dropped() > 0) {
      QEV_DEBUG("qev_media::camera::v4l2")
          .u64("dropped", session_->handler->dropped())
          .msg("camera frames dropped (damaged or not convertible)");
    }
    session_.reset();
  }

  static StartResult fail_start(CameraError e) {
    if (e.kind == CameraErrorKind::Denied) note_camera_denied();
    return err(std::move(e));
  }

  // Holds the worker until the first frame, a failure or the end of first_frame_wait; other
  // requests stay queued meanwhile. A live capture refuses with InUse, a failed one is cleared
  // away first.
  StartResult start(StartReq& req) {
    if (session_ && !session_->handler->failed())
      return err(CameraError{CameraErrorKind::InUse, {}});
    stop();
    if (devices_off()) return fail_start(CameraError{CameraErrorKind::Denied, {}});
    const auto& r = req.request;
    if (r.fps < kMinCameraFps || r.fps > kMaxCameraFps)
      return err(CameraError{CameraErrorKind::Other, std::string(kCameraRateOutOfRange)});
    auto devices = driver_->enumerate();
    if (!devices) return err(devices.error());
    if (devices->empty()) return err(CameraError{CameraErrorKind::NotFound, {}});
    // The first device is the fallback, for a request that names none and also for an id that is
    // no longer listed. The reply carries the device really opened.
    const CameraDevice* chosen = &devices->front();
    if (r.device)
      for (const auto& d : *devices)
        if (d.id == *r.device) {
          chosen = &d;
          break;
        }
    auto stream = driver_->open(*chosen, r);
    if (!stream) return fail_start(stream.error());
    auto session = std::make_unique<Session>();
    session->stream = std::move(stream).value();
    // The notice sink is copied because both the handler and the effect need it; the frame sink
    // has one user and is moved. Style 0 gets an empty effect, which the handler does not call.
    session->handler = std::make_unique<impl::SampleHandler>(
        session->stream->layout(), r.fps, r.style, options_.clock, std::move(req.frames),
        req.notices, r.style == 0 ? impl::CameraEffectFn{} : load_effect(r.style, req.notices));
    session_ = std::move(session);

    // Wait for the first frame; a camera that sends none still starts.
    const std::uint64_t limit_ns = std::uint64_t(options_.first_frame_wait.count()) * 1'000'000;
    const std::uint64_t began = options_.clock->now();
    while (!session_->handler->delivered() && !session_->handler->failed()) {
      const std::uint64_t now = options_.clock->now();
      // A clock reading below the start counts as no time spent; the unsigned difference would
      // otherwise wrap to a huge value and end the wait at once.
      const std::uint64_t spent = now > began ? now - began : 0;
      if (spent >= limit_ns) break;
      // Rounded up to whole milliseconds: 2,000,001 ns left gives 3 ms and 1 ns gives 1 ms, so the
      // last reads do not spin with a limit of zero.
      const auto left = std::chrono::milliseconds((limit_ns - spent + 999'999) / 1'000'000);
      auto m = session_->stream->read(std::min(left, kReadSlice));
      if (!m) continue;
      if (m->state != impl::SampleState::Good) {
        // The first read failed: the start fails with what it said, no notice.
        session_.reset();
        // The message owns its failure text, so it can still be read after the session is gone. A
        // lost device becomes NotFound.
        if (m->state == impl::SampleState::Failed)
          return fail_start(CameraError{CameraErrorKind::Other, m->failure});
        return fail_start(CameraError{CameraErrorKind::NotFound, {}});
      }
      // The first frame and its live notice reach the sinks here, on the worker thread, while
      // start_capture is still waiting. A lock held by the caller across start_capture and taken
      // in a sink would deadlock.
      session_->handler->on_sample(*m);
    }
    return *chosen;
  }

  // The effect reports its own failure, a model that does not load included,
  // as the capture's background-failed notice.
  impl::CameraEffectFn load_effect(std::uint32_t style, const CameraNoticeSink& notices) {
    auto sink = std::make_shared<const BackgroundFailedSink>(
        [notices] { notices(notice::BackgroundFailed{}); });
    // std::function needs a copyable target, so the effect sits behind a shared pointer and copies
    // of the function work on the same effect.
    auto effect = std::make_shared<CameraEffect>(
        options_.load_effect ? options_.load_effect(style, std::move(sink))
                             : CameraEffect::load(style, std::move(sink)));
    return [effect](const FrameImage& f) { return effect->process(f); };
  }

  std::unique_ptr<CameraDriver> driver_;
  CameraWorkerOptions options_;
  std::shared_ptr<Queue> queue_;
  // Declared after driver_, so it is destroyed first and an open stream goes before its driver,
  // also when run() ended by an exception.
  std::unique_ptr<Session> session_;
};

class WorkerBackend final : public CameraBackend {
 public:
  WorkerBackend(std::unique_ptr<CameraDriver> driver, CameraWorkerOptions options)
      : driver_(std::move(driver)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = make_steady_clock();
  }
  // Requests queued earlier are still served before the shutdown. If the worker has already ended,
  // the push is dropped and join returns.
  ~WorkerBackend() override {
    if (thread_.joinable()) {
      queue_->push(ShutdownReq{});
      thread_.join();
    }
  }

  DeviceList list_cameras() override {
    if (auto e = ensure_worker()) return err(*e);
    ListReq req;
    // The future has to be taken before the request, with its promise, moves into the queue.
    auto answer = req.reply.get_future();
    queue_->push(std::move(req));
    return wait(answer);
  }

  std::optional<CameraDevice> current_camera() const override { return current_; }

  Result<void, CameraError> start_capture(const CameraRequest& request, CameraFrameSink frames,
                                          CameraNoticeSink notices) override {
    if (auto e = ensure_worker()) return err(*e);
    StartReq req{request, std::move(frames), std::move(notices), {}};
    auto answer = req.reply.get_future();
    queue_->push(std::move(req));
    auto result = wait(answer);
    if (!result) return err(result.error());
    // Set on success alone, so a start refused with InUse leaves the camera of the running capture
    // as the current one.
    current_ = std::move(result).value();
    return {};
  }

  void stop_capture() override {
    current_.reset();
    if (!thread_.joinable()) return;
    StopReq req;
    auto answer = req.reply.get_future();
    queue_->push(std::move(req));
    // A broken promise means that the worker has ended, which counts as stopped.
    try {
      answer.get();
    } catch (const std::future_error&) {
    }
  }

 private:
  template <class T>
  static Result<T, CameraError> wait(std::future<Result<T, CameraError>>& f) {
    try {
      return f.get();
    } catch (const std::future_error&) {
      return err(unavailable());
    }
  }

  std::optional<CameraError> ensure_worker() {
    // Once the thread runs, driver_ has been moved into the worker, so real_ keeps its answer for
    // later gate checks.
    const bool real = driver_ ? driver_->real() : real_;
    if (real && (options_.devices_disabled || real_devices_disabled(process_env())))
      return CameraError{CameraErrorKind::Denied, {}};
    // A thread that has ended stays joinable until it is joined, so a worker that failed is not
    // replaced: later requests are dropped and answered as unavailable.
    if (thread_.joinable()) return std::nullopt;
    real_ = driver_->real();
    queue_ = std::make_shared<Queue>();
    try {
      thread_ =
          std::thread([worker = std::make_shared<Worker>(std::move(driver_), options_, queue_)] {
            tavro::support::name_this_thread("qev-camera-ctl");
            try {
              worker->run();
            } catch (const std::exception& e) {
              QEV_ERROR("qev_media::camera").text("error", e.what()).msg("camera worker failed");
            }
            // Reached after a normal end and after a caught exception, so callers still waiting in
            // the queue are released either way.
            worker->queue().close();
          });
    } catch (const std::system_error&) {
      return unavailable();
    }
    return std::nullopt;
  }

  std::unique_ptr<CameraDriver> driver_;
  bool real_ = true;
  CameraWorkerOptions options_;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
  std::optional<CameraDevice> current_;
};

}  // namespace

// Reads and clears the flag in one step: several denials before a call are reported as one, and
// the next call returns false unless another came.
bool take_camera_denied() {
  return g_camera_denied.exchange(false);
}

std::unique_ptr<CameraBackend> make_camera_worker(std::unique_ptr<CameraDriver> driver,
                                                  CameraWorkerOptions options) {
  return std::make_unique<WorkerBackend>(std::move(driver), std::move(options));
}

std::unique_ptr<CameraBackend> make_camera_backend(std::shared_ptr<MonotonicClock> clock) {
  CameraWorkerOptions options;
  options.clock = clock;
  // The driver is chosen once, here. The pattern driver is not real, so it passes the gate that
  // turns real devices away under the same setting.
  if (real_devices_disabled(process_env()))
    return make_camera_worker(make_pattern_driver(std::move(clock)), std::move(options));
  options.devices_disabled = real_devices_disabled_env();
  return make_camera_worker(make_v4l2_driver(), std::move(options));
}

}  // namespace qev::media
