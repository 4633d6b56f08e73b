#pragma once
// A named thread that runs one function every period, on a steady clock,
// until it is stopped. Stopping waits for a running call to finish; stopped
// from its own thread (inside the function), it lets the call return and the
// thread ends on state of its own, so the owner may go at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rtc_bridge::impl {

class PacedThread {
 public:
  // The first call runs at once.
  PacedThread(std::string name, std::chrono::microseconds period, std::function<void()> fn);
  ~PacedThread();
  PacedThread(const PacedThread&) = delete;
  PacedThread& operator=(const PacedThread&) = delete;
  void stop();

 private:
  struct Shared {
    std::string name;
    std::chrono::microseconds period;
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace rtc_bridge::impl
