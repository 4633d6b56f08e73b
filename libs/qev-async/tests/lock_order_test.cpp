// The lock order secret store -> Calls -> settings -> app state, as the debug
// check sees it on a thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/async/lock_order.hpp"
#include "qev/async/mutex.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

std::vector<std::string> g_violations;
// Writes the held rank first, then the wanted one: asking for the secret store under Calls gives
// "calls<-secret-store". It returns normally, so the acquisition goes ahead and the test can look
// at the list afterwards.
void record_violation(LockRank held, LockRank wanted) {
  g_violations.push_back(std::string(text(held)) + "<-" + std::string(text(wanted)));
}

class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kLockChecks) GTEST_SKIP() << "lock order checks are in debug builds only";
    g_violations.clear();
    previous_ = set_violation_handler(&record_violation);
  }
  // GoogleTest runs TearDown even after a skip in SetUp. Without the check, the null previous_
  // would be installed as the handler.
  void TearDown() override {
    if (kLockChecks) set_violation_handler(previous_);
  }
  ViolationHandler previous_ = nullptr;
};

TEST_F(LockOrder, BlockingHoldsFollowTheOrder) {
  struct Case {
    const char* name;
    LockRank first, second;
    const char* want;  // "" when allowed
  };
  const Case cases[] = {
      {"secret-store then calls", LockRank::SecretStore, LockRank::Calls, ""},
      {"calls then settings", LockRank::Calls, LockRank::Settings, ""},
      {"calls then app state", LockRank::Calls, LockRank::AppState, ""},
      {"settings then app state", LockRank::Settings, LockRank::AppState, ""},
      {"calls then secret store", LockRank::Calls, LockRank::SecretStore, "calls<-secret-store"},
      {"app state then calls (a sync hook)", LockRank::AppState, LockRank::Calls,
       "app-state<-calls"},
      {"calls twice (not re-entrant)", LockRank::Calls, LockRank::Calls, "calls<-calls"},
  };
  for (const auto& c : cases) {
    g_violations.clear();
    AsyncMutex calls(LockRank::Calls);
    {
      RankScope outer(c.first);
      // Calls as the second lock goes through a real mutex, which covers the check inside
      // lock_blocking; the other pairs, and Calls twice, use a bare RankScope.
      if (c.second == LockRank::Calls && c.first != LockRank::Calls) {
        auto g = calls.lock_blocking();
      } else {
        RankScope inner(c.second);
      }
    }
    // Both scopes have ended, so the thread must hold no rank, even after a pair that broke the
    // order.
    EXPECT_EQ(held_rank(), LockRank::None) << c.name;
    // An empty want has to become an empty list; a list holding one empty string would not equal
    // g_violations.
    const std::vector<std::string> want =
        *c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{};
    EXPECT_EQ(g_violations, want) << c.name;
  }
}

TEST_F(LockOrder, ABlockingCallsGuardMarksItsThreadUntilReleased) {
  AsyncMutex calls(LockRank::Calls);
  {
    auto g = calls.lock_blocking();
    EXPECT_EQ(held_rank(), LockRank::Calls);
    // Reported because the guard's rank is still on the thread. At the end of the block the scope
    // goes first and the guard second, the reverse of how they were taken.
    RankScope secret(LockRank::SecretStore);  // nothing takes the secret store under Calls
  }
  EXPECT_EQ(g_violations, std::vector<std::string>{"calls<-secret-store"});
  EXPECT_EQ(held_rank(), LockRank::None);
}

// The mutex is free in both halves, so lock() never has to wait here. A report still comes,
// because check_await runs before locked_ is looked at.
TEST_F(LockOrder, AnAsyncWaitMustNotStartUnderALaterLock) {
  boost::asio::io_context io;
  AsyncMutex calls(LockRank::Calls);
  auto take = [&]() -> boost::asio::awaitable<void> { auto g = co_await calls.lock(); };
  {
    RankScope secret(LockRank::SecretStore);
    // The task runs inside this call on the current thread, so its check sees the rank held by the
    // scope around it.
    test::run_to_end(io, take());
  }
  EXPECT_TRUE(g_violations.empty());
  {
    RankScope state(LockRank::AppState);  // the app state's lock is never held across a wait
    test::run_to_end(io, take());
  }
  EXPECT_EQ(g_violations, std::vector<std::string>{"app-state<-calls"});
}

}  // namespace
}  // namespace qev::async
