#pragma once
// The asynchronous runtime: a pool of worker threads that runs tasks.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace qev::app::surface {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();  // drops queued tasks and waits for the running ones
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on a worker; an exception it throws is logged and dropped.
  void spawn(std::function<void()> job);
  // The pool's executor, for coroutines (the call service's tasks).
  boost::asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev::app::surface
