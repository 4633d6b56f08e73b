#pragma once
// The one lock order of the application, written once:
//
//   secret store -> Calls -> settings store -> app state
//
// A lock may be taken while holding only locks to its left. Nothing takes the
// secret-store lock while holding Calls (the secret-store paths take Calls
// inside their own lock), and a sync hook run by `emit_snapshot` never takes
// the Calls lock synchronously (it runs while a Calls holder may be waiting
// on the snapshot). The Calls lock may be held across waits; the app state's
// lock never is.
//
// Debug builds check the order for the locks a thread holds synchronously:
// blocking holders of an `AsyncMutex`, and `RankScope` sections around plain
// mutexes and hooks. A task that holds an `AsyncMutex` across awaits is not
// tied to a thread, so its holds are not seen by the check.
#include <cstdint>
#include <string_view>

namespace qev::async {

enum class LockRank : std::uint8_t {
  None = 0,
  SecretStore = 1,
  Calls = 2,
  Settings = 3,
  AppState = 4
};
std::string_view text(LockRank r);  // "none", "secret-store", "calls", "settings", "app-state"

#ifndef NDEBUG
inline constexpr bool kLockChecks = true;
#else
inline constexpr bool kLockChecks = false;
#endif

// Called with the highest rank this thread holds and the one it asked for;
// the default handler logs both and aborts. Returns the previous handler.
using ViolationHandler = void (*)(LockRank held, LockRank wanted);
ViolationHandler set_violation_handler(ViolationHandler handler);

// Reports a violation when this thread holds `wanted` or a rank after it
// (taking it now would invert the order or re-enter a lock that is not
// re-entrant). No-op for `None` and in release builds.
void check_acquire(LockRank wanted);
// Reports a violation when this thread holds a rank after `wanted`: an
// asynchronous wait for `wanted` must not start under such a lock.
void check_await(LockRank wanted);

// The highest rank this thread holds (None when it holds none).
LockRank held_rank();

// Marks a synchronous hold of `rank` on this thread for the scope's life,
// after checking the order (unless `checked` is false: code that must behave
// as if `rank` were held, such as the snapshot's sync hooks, which may run
// under a Calls holder). Must end on the thread that made it.
class RankScope {
 public:
  explicit RankScope(LockRank rank, bool checked = true);
  ~RankScope();
  RankScope(const RankScope&) = delete;
  RankScope& operator=(const RankScope&) = delete;

 private:
  LockRank rank_;
};

namespace impl {
void push_rank(LockRank rank);
void pop_rank(LockRank rank);
}  // namespace impl

}  // namespace qev::async
