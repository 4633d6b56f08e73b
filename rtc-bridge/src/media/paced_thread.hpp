#pragma once
// A named thread that runs one function every period, on a steady clock,
// until it is stopped. Stopping waits for a running call to finish.
#include <chrono>
#include <condition_variable>
#include <functional>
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
  void run();
  std::string name_;
  std::chrono::microseconds period_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rtc_bridge::impl
