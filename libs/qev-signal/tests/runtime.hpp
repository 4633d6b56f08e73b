#pragma once
// A running Asio runtime for tests and benchmarks (no test framework needed).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qev::signal::testing {

// A multi-threaded runtime, as the application runs.
class Runtime {
 public:
  // How long the end may wait for the last tasks. Far beyond any bounded wait
  // of the code under test (a leave lingers 1 s, a session's end waits 3 s
  // per worker), so only a task that never ends reaches it.
  static constexpr std::chrono::seconds kDrainLimit{60};

  explicit Runtime(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        ++drained_;
        drained_cv_.notify_all();
      });
  }
  // Waits until every task has finished: clients, servers and logs must all
  // have let go by then. A task that never does fails the program with a
  // message rather than hanging it until the test driver's time limit.
  ~Runtime() {
    work_.reset();
    {
      std::unique_lock lock(mu_);
      if (!drained_cv_.wait_for(lock, kDrainLimit, [this] { return drained_ == threads_.size(); })) {
        std::fprintf(stderr,
                     "qev test runtime: tasks still running %lld s after the runtime was let go (a client, server, "
                     "session or timer that never ends); aborting instead of hanging\n",
                     static_cast<long long>(kDrainLimit.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable drained_cv_;
  std::size_t drained_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qev::signal::testing
