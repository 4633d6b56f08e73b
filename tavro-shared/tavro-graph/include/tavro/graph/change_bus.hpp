#pragma once
// The change bus: the marker "graph.changed" in the container holds a counter
// that a writer of anything shared raises; every subscriber polls the marker
// on its own thread and calls its handler once a change has settled. A file
// protocol between the processes of the suite, never failing its callers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tavro/graph/migration_lock.hpp"
#include "tavro/support/atomic_file.hpp"

namespace tavro::graph {

inline constexpr std::chrono::seconds kChangeBusLockWait{2};
// A marker is a number and a line feed; anything longer than this reads as
// unreadable, so a huge file from elsewhere costs no memory.
inline constexpr std::size_t kMarkerReadLimit = 4096;
// The temporary a new marker is written to before its rename, beside it:
// ".graph.changed.<pid>.<32 hex digits>.tmp".
inline constexpr support::TempNamePattern kMarkerTemporary{".graph.changed.", '.', 32, ".tmp"};

// Owns its subscription thread; dropping it stops the thread and joins it,
// except from inside its own handler, where it is let go and ends by itself.
class ChangeSubscription {
 public:
  ChangeSubscription() = default;  // inert
  ChangeSubscription(ChangeSubscription&& other) noexcept = default;
  ChangeSubscription& operator=(ChangeSubscription&& other) noexcept;
  ChangeSubscription(const ChangeSubscription&) = delete;
  ChangeSubscription& operator=(const ChangeSubscription&) = delete;
  ~ChangeSubscription() { stop(); }

  bool running() const { return thread_.joinable(); }

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // guarded by mutex
  };

 private:
  friend class ChangeBus;
  ChangeSubscription(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  void stop();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class ChangeBus {
 public:
  // Builds the paths of the marker and its lock file; touches nothing.
  static ChangeBus open(const std::filesystem::path& container);

  // Raises the counter by one under the bus lock (waiting up to 2 s); without
  // the lock by 1 + a random 0..255, so that a lost race still moves it.
  void post() const;
  // Replaces the marker with "<value>\n" (temporary file and rename).
  void touch(std::uint64_t value) const;
  std::optional<std::uint64_t> read_counter() const;

  // Calls `handler` on the thread "tavro-changebus" once a change seen by a
  // poll has been quiet for `settle` (at most 5 x settle into a burst), and
  // when `heartbeat` has passed since the last call.
  ChangeSubscription subscribe(std::chrono::nanoseconds poll_interval,
                               std::chrono::nanoseconds settle,
                               std::optional<std::chrono::nanoseconds> heartbeat,
                               std::function<void()> handler) const;

  const std::filesystem::path& marker() const { return marker_; }
  const MigrationLock& lock() const { return lock_; }

 private:
  ChangeBus(std::filesystem::path marker, MigrationLock lock)
      : marker_(std::move(marker)), lock_(std::move(lock)) {}
  std::filesystem::path marker_;
  MigrationLock lock_;
};

// The marker's text as a counter: white space trimmed, one leading "+"
// allowed, decimal digits within 64 bits.
std::optional<std::uint64_t> parse_counter(std::string_view text);

}  // namespace tavro::graph
