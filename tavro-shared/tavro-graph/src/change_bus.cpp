#include "tavro/graph/change_bus.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "fs.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kChangeBusLog = "tavro_graph::change_bus";

std::optional<std::string> read_marker(const fs::path& marker) {
  return impl::read_small_text(marker, kMarkerReadLimit);
}

struct PollState {
  std::shared_ptr<ChangeSubscription::Shared> shared;
  fs::path marker;
  std::optional<std::string> last_text;
  Clock::duration poll_interval;
  Clock::duration settle;
  std::optional<Clock::duration> heartbeat;
  std::function<void()> handler;
};

void poll_loop(PollState s) {
  const auto max_delay = 5 * s.settle;
  auto last_fire = Clock::now();
  std::optional<Clock::time_point> quiet_deadline;
  Clock::time_point burst_deadline{};
  for (;;) {
    {
      std::unique_lock lock(s.shared->mutex);
      if (s.shared->stop) return;
      s.shared->wake.wait_for(lock, s.poll_interval, [&] { return s.shared->stop; });
      if (s.shared->stop) return;
    }
    std::optional<std::string> current = read_marker(s.marker);
    if (current != s.last_text) {
      s.last_text = std::move(current);
      const auto now = Clock::now();
      if (!quiet_deadline) burst_deadline = now + max_delay;
      quiet_deadline = now + s.settle;
    }
    const auto now = Clock::now();
    bool due = quiet_deadline && (now >= *quiet_deadline || now >= burst_deadline);
    if (s.heartbeat && now - last_fire >= *s.heartbeat) due = true;
    if (!due) continue;
    try {
      s.handler();
    } catch (...) {
      QEV_ERROR(kChangeBusLog)
          .msg("ChangeBus: subscription handler panicked; the subscription keeps running");
    }
    last_fire = Clock::now();
    quiet_deadline.reset();
  }
}
}  // namespace

std::optional<std::uint64_t> parse_counter(std::string_view text) {
  std::string_view t = support::trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ChangeBus ChangeBus::open(const fs::path& container) {
  return ChangeBus(container / "graph.changed", MigrationLock{container / "changebus.oslock"});
}

std::optional<std::uint64_t> ChangeBus::read_counter() const {
  auto text = read_marker(marker_);
  if (!text) return std::nullopt;
  return parse_counter(*text);
}

void ChangeBus::touch(std::uint64_t value) const {
  const fs::path folder = marker_.parent_path();
  if (!folder.empty()) (void)impl::create_private_dirs(folder);
  const std::string text = std::to_string(value) + "\n";
  const fs::path tmp = folder / support::temp_name(kMarkerTemporary, impl::uuid_v4_hex());
  if (impl::write_small_file(tmp, text)) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (::rename(tmp.c_str(), marker_.c_str()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unlink(tmp.c_str());
  }
  // Not atomic, but the change is not lost.
  if (auto direct = impl::write_small_file(marker_, text); !direct) {
    QEV_WARN(kChangeBusLog).msg("ChangeBus: could not post change: {}", direct.error().text());
  }
}

void ChangeBus::post() const {
  if (auto held = lock_.acquire(kChangeBusLockWait)) {
    touch(read_counter().value_or(0) + 1);
    return;  // the lock goes with `held`
  }
  // Without the lock two posts may race; a random step keeps them apart.
  std::uint8_t jitter = 0;
  support::random_fill(std::span(&jitter, 1));
  touch(read_counter().value_or(0) + 1 + jitter);
}

ChangeSubscription ChangeBus::subscribe(std::chrono::nanoseconds poll_interval,
                                        std::chrono::nanoseconds settle,
                                        std::optional<std::chrono::nanoseconds> heartbeat,
                                        std::function<void()> handler) const {
  auto shared = std::make_shared<ChangeSubscription::Shared>();
  PollState state{shared,
                  marker_,
                  read_marker(marker_),
                  std::chrono::duration_cast<Clock::duration>(poll_interval),
                  std::chrono::duration_cast<Clock::duration>(settle),
                  heartbeat ? std::optional(std::chrono::duration_cast<Clock::duration>(*heartbeat))
                            : std::nullopt,
                  std::move(handler)};
  try {
    std::thread thread(poll_loop, std::move(state));
    ::pthread_setname_np(thread.native_handle(), "tavro-changebus");
    return ChangeSubscription(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    QEV_ERROR(kChangeBusLog).msg("ChangeBus: could not start subscription thread: {}", e.what());
    return ChangeSubscription();
  }
}

ChangeSubscription& ChangeSubscription::operator=(ChangeSubscription&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ChangeSubscription::stop() {
  if (shared_) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->wake.notify_all();
  }
  if (thread_.joinable()) {
    // From inside our own handler a join would wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  shared_.reset();
}

}  // namespace tavro::graph
