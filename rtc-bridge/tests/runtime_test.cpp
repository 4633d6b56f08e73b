// The runtime's threads, its task loops and its one-wrapper-per-track cache.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "media/track_core.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge {
namespace {

// Exercises runtimes, task loops and track wrappers from the test thread, mostly by handing work
// to a loop and checking what came back. Names are read by a task on the loop itself, because
// pthread_self must be the thread in question. The task writes to locals by reference, so this
// relies on invoke returning only after it ran; a refused call leaves the name empty.
std::string name_on(impl::LoopThread& loop) {
  std::string name;
  loop.invoke([&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  return name;
}

TEST(Runtime, RunsThreeNamedThreads) {
  auto runtime = RtcRuntime::create();
  EXPECT_EQ(name_on(runtime->network_thread()), "network_thread");
  EXPECT_EQ(name_on(runtime->worker_thread()), "worker_thread");
  EXPECT_EQ(name_on(runtime->signaling_thread()), "signaling_thrd");
  EXPECT_EQ(thread_name("SyntheticAudioDevice"), "synth_audio_dev");
  // Linux keeps 15 characters plus the terminator; "synth_audio_dev" uses all 15.
  for (const auto& entry : kThreadNames) EXPECT_LE(entry.name.size(), 15u);
}

TEST(Runtime, CountsLiveRuntimesAndSurvivesItsLastReleaseOnItsOwnThread) {
  // The count may include runtimes from elsewhere in the process, so the checks are relative to
  // this value.
  const int before = RtcRuntime::live_count();
  auto first = RtcRuntime::create();
  auto second = RtcRuntime::create();
  EXPECT_EQ(RtcRuntime::live_count(), before + 2);
  second.reset();
  EXPECT_EQ(RtcRuntime::live_count(), before + 1);
  // The last handle goes away inside a task of the runtime itself.
  auto& loop = first->signaling_thread();
  // The loop reference is taken before the move, which leaves first empty. The reset then runs on
  // the signaling thread, so teardown cannot simply join every runtime thread from there.
  loop.post([held = std::move(first)]() mutable { held.reset(); });
  // The release happens on another thread, so poll: 500 sleeps of 2 ms allow at least a second.
  for (int i = 0; i < 500 && RtcRuntime::live_count() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(RtcRuntime::live_count(), before);
}

TEST(LoopThread, RunsTasksInOrderAndDropsThoseItCannotRun) {
  impl::LoopThread loop("test_loop");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
  // Waits for the queued tasks, so order can be read here without a lock.
  loop.flush();
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  loop.stop();
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> weak = guard;
  // The closure holds the only strong reference, so the weak pointer expires only if the refused
  // task is destroyed.
  EXPECT_FALSE(loop.post([g = std::move(guard)] { ++*g; }));
  EXPECT_TRUE(weak.expired());  // released, never run
  EXPECT_FALSE(loop.invoke([] {}));
}

TEST(LoopThread, CallsRunOnItsThreadWithADeadlineAndDirectlyFromInside) {
  impl::LoopThread loop("test_loop");
  // From outside: posted, and the result comes back.
  EXPECT_EQ(impl::call_on<bool>(loop, std::chrono::seconds(10), [&] { return loop.on_thread(); }), true);
  // From inside: run at once, so a task may call again without waiting on itself.
  auto nested = impl::call_on<int>(loop, std::chrono::seconds(10), [&] {
    return *impl::call_on<int>(loop, std::chrono::seconds(10), [] { return 7; });
  });
  EXPECT_EQ(nested, 7);
  // A busy thread: the wait ends at the deadline, and the late task still runs.
  std::promise<void> release;
  loop.post([gate = release.get_future().share()] { gate.wait(); });
  // Shared with the task, which runs after call_on has given up.
  auto late = std::make_shared<std::atomic<bool>>(false);
  // This checks for an empty optional, not a false value: had the task run in time, the optional
  // would hold false and count as true.
  EXPECT_FALSE(impl::call_on<bool>(loop, std::chrono::milliseconds(1), [late] { return late->exchange(true); }));
  // The gate must open before the flush, or the flush would wait behind the blocked task.
  release.set_value();
  loop.flush();
  EXPECT_TRUE(late->load());
  // A stopped thread answers nothing and does not wait.
  loop.stop();
  EXPECT_FALSE(impl::call_on<bool>(loop, std::chrono::seconds(10), [] { return true; }));
}

TEST(Runtime, GivesEachTrackOneWrapperWhileItLives) {
  auto runtime = RtcRuntime::create();
  auto video = std::make_shared<impl::TrackCore>(MediaType::Video, "v", false);
  auto audio = std::make_shared<impl::TrackCore>(MediaType::Audio, "a", false);
  auto data = std::make_shared<impl::TrackCore>(MediaType::Data, "d", false);
  auto first = runtime->get_or_create_track(video);
  EXPECT_EQ(runtime->get_or_create_track(video), first);
  EXPECT_NE(dynamic_cast<VideoTrack*>(first.get()), nullptr);
  EXPECT_NE(dynamic_cast<AudioTrack*>(runtime->get_or_create_track(audio).get()), nullptr);
  // A data track has no wrapper class of its own here and comes back as an AudioTrack.
  EXPECT_NE(dynamic_cast<AudioTrack*>(runtime->get_or_create_track(data).get()), nullptr);
  const MediaStreamTrack* old = first.get();
  first.reset();
  auto again = runtime->get_or_create_track(video);
  // A new wrapper may reuse the old address, so the core is compared instead of the pointer.
  EXPECT_EQ(again->core(), video);
  (void)old;
  // The result tells whether the state changed: true for enabled to disabled, false for the
  // repeat.
  EXPECT_TRUE(again->set_enabled(false));
  EXPECT_FALSE(again->set_enabled(false));
  EXPECT_FALSE(runtime->get_or_create_track(video)->enabled());
}

}  // namespace
}  // namespace rtc_bridge
