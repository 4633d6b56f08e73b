/*
 * Runs posted jobs on a thread pool kept behind Impl, with one thread when zero is asked for;
 * executor gives others the same pool.
 */
#include "qev/app/surface/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include "qev/log/log.hpp"

namespace qev::app::surface {

struct Runtime::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

Runtime::~Runtime() {
  // Stopping first drops jobs not yet begun; join then waits only for the ones already running.
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn(std::function<void()> job) {
  boost::asio::post(impl_->pool, [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      QEV_WARN("qev_app").text("error", e.what()).msg("a task failed");
    }
  });
}

boost::asio::any_io_executor Runtime::executor() {
  return impl_->pool.get_executor();
}

}  // namespace qev::app::surface
