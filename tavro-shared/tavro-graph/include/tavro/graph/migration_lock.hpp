#pragma once
// The writer lock: an exclusive lock on a lock file beside a store. It is an
// open-file-description lock, so two handles in one process exclude each other
// as two processes do, and the kernel frees it at once when its holder dies.
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "tavro/graph/error.hpp"

namespace tavro::graph {

class FileLock {
 public:
  struct Busy {};
  using TryResult = std::variant<FileLock, Busy, support::IoError>;

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Never blocks. Creates the file (0600) and its folder when missing; the file
  // is never truncated or written.
  static TryResult try_acquire(const std::filesystem::path& path);
  // Unlocks and closes; errors are ignored. Also done on destruction.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The writer lock record of one store or shared resource.
struct MigrationLock {
  std::optional<std::filesystem::path> writer;

  // Tries at once, then every 20 ms until the wait has passed: LockTimeout
  // ("lock timeout: " + the lock file's name), or Io when some try failed for
  // another reason than a held lock.
  GraphResult<FileLock> acquire(std::chrono::nanoseconds wait) const;
};

inline constexpr std::chrono::milliseconds kLockPollInterval{20};

}  // namespace tavro::graph
