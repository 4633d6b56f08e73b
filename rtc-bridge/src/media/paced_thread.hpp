#pragma once
// A named thread that runs one function every period, on a steady clock,
// until it is stopped. Stopping waits for a running call to finish; stopped
// from its own thread (inside the function), it lets the call return and the
// thread ends on state of its own, so the owner may go at once. A function
// that answers false has nothing to do until `wake`: the thread sleeps until
// then instead of waking every period, and the next call runs at the wake.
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
  // Pass a std::function<bool()> itself: a lambda would fit both.
  PacedThread(std::string name, std::chrono::microseconds period, std::function<bool()> fn);
  ~PacedThread();
  PacedThread(const PacedThread&) = delete;
  PacedThread& operator=(const PacedThread&) = delete;
  void stop();
  // Work has come (or may have): a sleeping thread calls the function again at once.
  void wake();

 private:
  struct Shared {
    std::string name;
    std::chrono::microseconds period;
    std::function<bool()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool woken = false;  // since the last call
    bool idle = false;   // asleep until woken
  };
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace rtc_bridge::impl
