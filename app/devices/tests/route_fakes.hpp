/*
 * Lets a test steer audio routing from outside: it picks which backend steps fail, parks a thread
 * inside a step, and decides what an endpoint listing returns and when. Set, init, start, stop and
 * release all pass through step(), which may wait, then logs the name and judges the call by its
 * count. Each fake guards its methods with its own mutex, and a condition variable lets the test
 * meet the other thread at a known point.
 */
#pragma once
// A platform backend whose steps fail on request and an endpoint directory
// whose list and notices the test drives.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qev/app/devices/audio_backend.hpp"
#include "qev/media/audio_endpoints.hpp"

namespace qev::app::devices::test {

inline media::EndpointSnapshot endpoints(std::vector<std::string> ids,
                                         std::optional<std::string> def) {
  media::EndpointSnapshot s;
  for (auto& id : ids) s.endpoints.push_back({id, "Name " + id, false});
  s.communications_default = def;
  return s;
}

inline std::string dir_name(AudioDirection d) {
  return d == AudioDirection::Input ? "in" : "out";
}

struct FaultBackend final : AudioRouteBackend {
  std::mutex mu;
  std::map<AudioDirection, std::vector<std::string>> ids;
  // "init:in" -> which calls of that step fail, counted from 1 since clear()
  std::map<std::string, std::set<int>> fail;
  std::map<std::string, int> seen;
  std::vector<std::string> calls;  // every step, as "set:in:1", "start:out" ...
  std::map<AudioDirection, int> selected;
  // release() answers with this flag alone; its step is still logged and counted.
  bool release_confirmed = true;
  std::optional<std::string> hold_at;
  bool is_held = false;
  std::condition_variable hold_cv;

  // A step of this name holds the worker until let_go(); wait_held() tells
  // whether it got there.
  void hold(std::string at) {
    std::lock_guard lock(mu);
    hold_at = std::move(at);
  }
  bool wait_held() {
    std::unique_lock lock(mu);
    // The limit turns a step that is never reached into false instead of a hanging test.
    return hold_cv.wait_for(lock, std::chrono::seconds(10), [&] { return is_held; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    hold_at.reset();
    hold_cv.notify_all();
  }

  bool step(const std::string& name) {
    {
      std::unique_lock lock(mu);
      // The whole name must match, so "set:in:1" holds that index only, while fail goes by the
      // shorter key. A held step is not in calls yet, because it is logged after the wait.
      if (hold_at && *hold_at == name) {
        is_held = true;
        hold_cv.notify_all();
        hold_cv.wait(lock, [&] { return !hold_at; });
      }
    }
    std::lock_guard lock(mu);
    calls.push_back(name);
    // The key ends before a second colon: "set:in:1" becomes "set:in". "init:in" has none and
    // stays whole, as does "release", where npos + 1 wraps to 0 and the second search finds
    // nothing either.
    const auto key = name.substr(0, name.find(':', name.find(':') + 1));
    const int n = ++seen[key];
    const auto it = fail.find(key);
    return it == fail.end() || !it->second.count(n);
  }
  std::optional<std::vector<std::string>> device_ids(AudioDirection d) override {
    std::lock_guard lock(mu);
    // A direction the test has not filled answers with an empty list, not with nullopt.
    return ids[d];
  }
  bool set_device(AudioDirection d, std::uint16_t i) override {
    if (!step("set:" + dir_name(d) + ":" + std::to_string(i))) return false;
    std::lock_guard lock(mu);
    selected[d] = i;
    return true;
  }
  bool init(AudioDirection d) override { return step("init:" + dir_name(d)); }
  bool start(AudioDirection d) override { return step("start:" + dir_name(d)); }
  bool stop(AudioDirection d) override { return step("stop:" + dir_name(d)); }
  bool release() override {
    step("release");
    return release_confirmed;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Failure numbers count from 1 again after this, while fail itself is kept: with {1} under
  // "init:in" the next input init fails.
  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
    seen.clear();
  }
};

// An endpoint service whose change notices the test sends itself.
struct ScriptedNotices : media::AudioEndpointService {
  std::mutex mu;
  std::condition_variable cv;
  media::EndpointListener listener;

  void set_listener(media::EndpointListener l) override {
    std::lock_guard lock(mu);
    listener = std::move(l);
    cv.notify_all();
  }
  void clear_listener() override { set_listener(nullptr); }
  void notify() {
    media::EndpointListener l;
    {
      std::lock_guard lock(mu);
      // The copy is called outside the lock, so the listener may itself reach a method that takes
      // mu.
      l = listener;
    }
    if (l) (*l)();
  }
};

struct ScriptedDirectory final : ScriptedNotices {
  std::map<bool, media::EndpointSnapshot> lists;
  bool consent = true;
  bool blocked = false;  // list calls wait while set
  int list_calls = 0;

  tavro::support::Result<media::EndpointSnapshot, core::DeviceError> list_endpoints(
      bool output) override {
    std::unique_lock lock(mu);
    // Counted before the wait, so a test can see a call that is still blocked; the list is read
    // after it and is the one in place when the block ends.
    ++list_calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !blocked; });
    return lists[output];
  }
  media::MicrophonePolicy microphone_policy() override {
    std::lock_guard lock(mu);
    media::MicrophonePolicy p;
    if (!consent) p.policy = 2;
    return p;
  }
  void set_blocked(bool b) {
    std::lock_guard lock(mu);
    blocked = b;
    cv.notify_all();
  }
};

}  // namespace qev::app::devices::test
