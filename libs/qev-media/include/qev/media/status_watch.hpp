#pragma once
// A watched value: one publisher sets the latest value, readers see it and
// may wait for it to change. When the publisher is gone the channel reads as
// closed and its last value stays readable.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qev::media {

namespace impl {
template <class T>
struct WatchCell {
  std::mutex mu;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace impl

template <class T>
class WatchPublisher {
 public:
  explicit WatchPublisher(std::shared_ptr<impl::WatchCell<T>> cell) : cell_(std::move(cell)) {}
  WatchPublisher(WatchPublisher&&) noexcept = default;
  WatchPublisher& operator=(WatchPublisher&&) = delete;
  ~WatchPublisher() { close(); }

  void publish(T value) {
    if (!cell_) return;
    {
      std::lock_guard lock(cell_->mu);
      cell_->value = std::move(value);
      ++cell_->version;
    }
    cell_->cv.notify_all();
  }
  void close() {
    if (!cell_) return;
    {
      std::lock_guard lock(cell_->mu);
      cell_->closed = true;
    }
    cell_->cv.notify_all();
    cell_.reset();
  }

 private:
  std::shared_ptr<impl::WatchCell<T>> cell_;
};

template <class T>
class WatchReader {
 public:
  WatchReader() = default;
  explicit WatchReader(std::shared_ptr<impl::WatchCell<T>> cell) : cell_(std::move(cell)) {}

  T get() const {
    std::lock_guard lock(cell_->mu);
    return cell_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(cell_->mu);
    return cell_->version;
  }
  bool closed() const {
    std::lock_guard lock(cell_->mu);
    return cell_->closed;
  }
  // Waits until the value differs from the one of `seen_version` or the channel
  // closes; false when `timeout` passed first.
  bool wait_changed(std::uint64_t seen_version, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(cell_->mu);
    return cell_->cv.wait_for(lock, timeout, [&] { return cell_->version != seen_version || cell_->closed; });
  }
  // Waits until the channel closes; false when `timeout` passed first.
  bool wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(cell_->mu);
    return cell_->cv.wait_for(lock, timeout, [&] { return cell_->closed; });
  }

 private:
  std::shared_ptr<impl::WatchCell<T>> cell_;
};

template <class T>
std::pair<WatchPublisher<T>, WatchReader<T>> make_watch(T initial) {
  auto cell = std::make_shared<impl::WatchCell<T>>();
  cell->value = std::move(initial);
  return {WatchPublisher<T>(cell), WatchReader<T>(cell)};
}

}  // namespace qev::media
