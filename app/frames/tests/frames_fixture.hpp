/*
 * Runs a FramesState and its hub on two threads and lets a test send scheme requests as a page
 * would. call() hands the request to the real handler and returns a future, which the responder
 * fills when the answer is ready, so a test can publish or unsubscribe while a request waits.
 */
#pragma once
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/state.hpp"

namespace qev::app::frames::testing {

// The camera's picture, the role most tests subscribe to.
inline const media::FrameRole kCam{media::FrameKind::Camera, std::nullopt};

// A frames state on a runtime of two threads.
struct FramesRuntime {
  explicit FramesRuntime(FrameTransport transport = FrameTransport::ProtocolOnly) {
    TransportStart start;
    start.transport = transport;
    state = std::make_shared<FramesState>(start, hub, io.get_executor());
    // Started last, when hub and state exist; the work guard keeps run() from returning while
    // nothing is queued.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads are joined before any member goes, since they still use io. stop() leaves queued
  // handlers unrun.
  ~FramesRuntime() {
    state.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::future<SchemeResponse> call(
      std::string_view label, std::string method, std::string_view uri,
      std::optional<std::string> origin = std::string("qev-app://localhost")) {
    // Shared with the responder, which may answer after call() has returned.
    auto done = std::make_shared<std::promise<SchemeResponse>>();
    auto future = done->get_future();
    handle_frames_request(state, label,
                          SchemeRequest::from_uri(std::move(method), uri, std::move(origin)),
                          Responder([done](SchemeResponse r) { done->set_value(std::move(r)); }));
    return future;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<media::FrameHub> hub =
      std::make_shared<media::FrameHub>(media::make_steady_clock());
  std::shared_ptr<FramesState> state;
  std::vector<std::thread> threads;
};

// One full plane and two quarter planes, odd sides rounded up: 5 by 3 needs 15 + 2 * 3 * 2 = 27
// bytes.
inline media::FrameImage grey(std::uint32_t w, std::uint32_t h) {
  return media::FrameImage::make(
             w, h, media::PixelLayout::I420, w, 0,
             std::vector<std::uint8_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2), 128))
      .value();
}

}  // namespace qev::app::frames::testing
