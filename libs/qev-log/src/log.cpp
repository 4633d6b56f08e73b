/*
 * Routes events to one global subscriber and to the active captures, and raises panics. The level
 * mask holds the union of what their filters want, and dispatch() asks each filter again, since an
 * event wanted by one receiver may be refused by another. The global subscriber is read through
 * atomics without a lock, while the capture list is walked under the state mutex. A thread-local
 * flag drops events logged during a dispatch on the same thread.
 */
#include "qev/log/log.hpp"

#include <mutex>
#include <vector>

#include "dispatch_state.hpp"
#include "qev/log/capture.hpp"
#include "qev/log/filter.hpp"

#ifdef QEV_DEV_CONSOLE_LOG
#include <cstdio>
#endif

namespace qev::log {
namespace detail {
std::atomic<std::uint8_t> g_level_mask{0};
}

namespace impl {

DispatchState& state() {
  static DispatchState* s = new DispatchState();  // never destroyed: logging may run during exit
  return *s;
}

// The caller must hold s.mu, because the capture list is walked here. The mask is rebuilt from
// zero, so levels that only a departed capture wanted fall away.
void recompute_mask_locked(DispatchState& s) {
  std::uint8_t mask = 0;
  if (const Filter* f = s.global_filter.load()) mask |= f->level_mask();
  for (const Capture* c : s.captures) mask |= c->filter().level_mask();
  detail::g_level_mask.store(mask, std::memory_order_relaxed);
}

namespace {
thread_local bool t_in_dispatch = false;
}

bool in_dispatch() noexcept { return t_in_dispatch; }

// A true result obliges the caller to call leave_dispatch(); after false it must not, since the
// outer dispatch still owns the flag.
bool enter_dispatch() noexcept {
  if (t_in_dispatch) return false;
  t_in_dispatch = true;
  return true;
}
void leave_dispatch() noexcept { t_in_dispatch = false; }

}  // namespace impl

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string Event::message() const {
  try {
    return fmt::vformat(format_, args_);
  } catch (const std::exception&) {
    // A format string that does not fit its arguments still yields a message: the raw format text.
    return std::string(format_.data(), format_.size());
  }
}

bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber, Filter filter) {
  auto& s = impl::state();
  std::lock_guard lock(s.mu);
  if (s.global_subscriber.load() != nullptr) return false;
  // The filter must be stored before the subscriber. Readers that see a subscriber use the filter
  // without a null check and without taking the lock.
  s.global_filter.store(new Filter(std::move(filter)));
  s.global_subscriber.store(subscriber.release());
  impl::recompute_mask_locked(s);
  return true;
}

bool has_global_subscriber() { return impl::state().global_subscriber.load() != nullptr; }

bool enabled(std::string_view target, Level level) noexcept {
  if (!detail::maybe_enabled(level)) return false;
  // Logging from inside a subscriber or a formatter it runs is dropped here,
  // before any lock is taken again.
  if (impl::in_dispatch()) return false;
  auto& s = impl::state();
  if (s.global_subscriber.load() != nullptr) {
    if (s.global_filter.load()->allows(target, level)) return true;
  }
  // Spares the lock when there are no captures.
  if (s.capture_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(s.mu);
  for (const Capture* c : s.captures) {
    if (c->filter().allows(target, level)) return true;
  }
  return false;
}

namespace detail {

void dispatch(const Event& event) noexcept {
  if (!impl::enter_dispatch()) return;  // a subscriber that logs would recurse
  auto& s = impl::state();
  if (Subscriber* sub = s.global_subscriber.load()) {
    if (s.global_filter.load()->allows(event.target(), event.level())) {
      try {
        sub->on_event(event);
      } catch (...) {
        // A failing sink loses this event and nothing else.
      }
    }
  }
  if (s.capture_count.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(s.mu);
    for (Capture* c : s.captures) {
      if (!c->filter().allows(event.target(), event.level())) continue;
      try {
        c->record(event);
      } catch (...) {
      }
    }
  }
#ifdef QEV_DEV_CONSOLE_LOG
  // Stays ahead of leave_dispatch(), because message() may run a formatter that itself logs.
  std::fprintf(stderr, "%s %.*s: %s\n", level_name(event.level()).data(),
               static_cast<int>(event.target().size()), event.target().data(), event.message().c_str());
#endif
  // The catch blocks above keep a throwing receiver from skipping this call; a flag left set would
  // silence this thread from then on.
  impl::leave_dispatch();
}

}  // namespace detail

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}

bool set_panic_hook(PanicHook hook) {
  PanicHook expected = nullptr;
  // The first hook stays: a later call finds a non-null value and returns false.
  return g_panic_hook.compare_exchange_strong(expected, hook);
}

// The hook runs before the throw, while the panicking call is still on the stack for a backtrace.
// Whatever the hook throws is swallowed, so the caller gets a PanicError.
void panic(std::string_view message, std::source_location loc) {
  if (PanicHook hook = g_panic_hook.load()) {
    try {
      hook(message, loc);
    } catch (...) {
    }
  }
  throw PanicError(std::string(message));
}

}  // namespace qev::log
