#pragma once
// A running Asio runtime for tests and benchmarks (no test framework needed).
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qev::signal::testing {

// A multi-threaded runtime, as the application runs.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Waits until every task has finished: clients, servers and logs must all
  // have let go by then, or the test hangs (and its time limit reports it).
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qev::signal::testing
