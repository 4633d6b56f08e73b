/*
 * Runs command-driven worker threads and checks what each thread saw. A worker body pulls events
 * from its inbox until next() comes back empty or it leaves by itself, records epoch and value
 * pairs, and returns a Report that join() hands to the test. Latches pin the worker at known
 * points, so the results do not hang on thread scheduling.
 */
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <vector>

#include "qev/media/audio_worker.hpp"

namespace qev::media {
namespace {

struct Cmd {
  int value = 0;
};
struct Report {
  std::vector<std::pair<std::uint64_t, int>> seen;
};

using Worker = AudioWorker<Cmd, Report>;

Report record_all(AudioInbox<Cmd>& inbox) {
  Report r;
  while (auto e = inbox.next()) r.seen.emplace_back(e->epoch, e->command.value);
  return r;
}

TEST(AudioWorker, EpochsOrderEventsAroundRequests) {
  std::latch go(1), done(1);
  Worker worker([&](AudioInbox<Cmd>& inbox) {
    // Holds the worker until all six commands are posted, so the epochs seen come from posting and
    // not from when the worker reads.
    go.wait();
    Report r;
    while (auto e = inbox.next()) {
      r.seen.emplace_back(e->epoch, e->command.value);
      if (e->command.value == 99) break;
    }
    done.count_down();
    return r;
  });
  EXPECT_TRUE(worker.send({1}));
  EXPECT_TRUE(worker.request({2}));
  EXPECT_TRUE(worker.send({3}));
  // Requests from two threads get consecutive epochs in posting order.
  std::thread a([&] { EXPECT_TRUE(worker.request({4})); });
  a.join();
  std::thread b([&] { EXPECT_TRUE(worker.request({5})); });
  b.join();
  EXPECT_TRUE(worker.send({99}));
  go.count_down();
  done.wait();
  auto report = worker.join();
  ASSERT_TRUE(report.ok());
  // A request raises the epoch before it is stamped, a send takes the current one: send 1 gets 0,
  // request 2 gets 1, send 3 stays at 1.
  const std::vector<std::pair<std::uint64_t, int>> expected{{0, 1}, {1, 2}, {1, 3},
                                                           {2, 4}, {3, 5}, {3, 99}};
  EXPECT_EQ(report->seen, expected);
  // After the end nothing is delivered and a second join returns at once.
  EXPECT_FALSE(worker.send({6}));
  EXPECT_FALSE(worker.request({7}));
  ASSERT_FALSE(worker.join().ok());
}

TEST(AudioWorker, StopReachesABusyWorkerBeforeQueuedCommands) {
  std::latch busy(1), release(1);
  Worker worker([&](AudioInbox<Cmd>& inbox) {
    Report r;
    auto first = inbox.next();
    r.seen.emplace_back(first->epoch, first->command.value);
    busy.count_down();
    release.wait();
    while (auto e = inbox.next()) r.seen.emplace_back(e->epoch, e->command.value);
    return r;
  });
  ASSERT_TRUE(worker.send({1}));
  busy.wait();
  ASSERT_TRUE(worker.send({2}));
  // Command 2 is already queued here, yet the next call to next() must come back empty, which
  // leaves one recorded event.
  worker.stop();
  EXPECT_FALSE(worker.send({3}));
  release.count_down();
  auto report = worker.join();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->seen.size(), 1u);
}

TEST(AudioWorker, AbnormalEndIsReported) {
  Worker worker([](AudioInbox<Cmd>&) -> Report { throw std::runtime_error("boom"); });
  auto r = worker.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AudioWorkerError::Abnormal);
}

TEST(AudioWorker, ReleasingTheHandleJoins) {
  bool ended = false;
  {
    Worker worker([&](AudioInbox<Cmd>& inbox) {
      auto r = record_all(inbox);
      ended = true;
      return r;
    });
    worker.send({1});
  }
  // A plain bool written by the worker thread: reading it here relies on the destructor having
  // joined.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qev::media
