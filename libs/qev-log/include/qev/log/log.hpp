#pragma once
// Structured logging for every Qev library.
//
// A call site names its target in module-path form and a level, adds typed
// fields and ends with a message:
//
//   QEV_LOG(Info, "qev_signal::client").u64("attempt", n).text("state", "dialing").msg("dial");
//   QEV_WARN("qev_engine::peers").debug("error", err).msg("offer failed: {}", reason);
//
// The filter is checked before anything else: a disabled event evaluates none of
// its field arguments, formats nothing and allocates nothing. The message is
// kept apart from the fields and formatted only when a sink asks for it.
// Text and debug values are borrowed for the duration of the statement, so a
// subscriber that keeps them must copy.
//
// Events go to one set-once global subscriber (the JSON-lines file writer in
// the product). Until one is installed, events go nowhere. Tests observe events
// through `Capture` (capture.hpp). Plain lines from the WebRTC stack have their
// own slot (plain.hpp). The logging code never logs from inside itself.
//
// Panics. A panic in this program is a broken invariant that must not be
// recovered in place: `qev::log::panic` runs the process-wide panic hook at the
// site (it records the panic; installed by the application at start), then
// throws `PanicError`. Task runners catch `PanicError` as a failed job and
// report it; one that is not caught reaches std::terminate and ends the process.
//
// The library around it: the `QEV_LOG` filter, the JSON-lines log files with redaction, diagnostics
// events, the panic and start-failure records, the classifier that finds audio-device failures in
// the WebRTC log, the diagnostics file (timeline and panics read back from the logs) and the log
// excerpt of a feedback report.
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qev::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A value logged through its formatter, formatted only when asked.
struct DebugValue {
  const void* object = nullptr;
  void (*format)(const void* object, std::string& out) = nullptr;
  std::string to_string() const {
    std::string s;
    if (format) format(object, s);
    return s;
  }
};

enum class FieldKind : std::uint8_t { Signed, Unsigned, Double, Bool, Text, Debug };

struct FieldValue {
  FieldKind kind = FieldKind::Text;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
  };
  std::string_view text{};
  DebugValue debug{};
  FieldValue() : i(0) {}
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// One event as a subscriber sees it. Valid only during the subscriber call.
class Event {
 public:
  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  // Source line, 0 when unknown.
  std::uint32_t line() const { return line_; }
  std::string_view file() const { return file_; }
  std::span<const Field> fields() const { return {fields_, field_count_}; }
  // Formats the message on demand.
  std::string message() const;

  Event(Level level, std::string_view target, std::uint32_t line, std::string_view file,
        const Field* fields, std::size_t field_count, fmt::string_view format,
        fmt::format_args args)
      : level_(level), target_(target), line_(line), file_(file), fields_(fields),
        field_count_(field_count), format_(format), args_(args) {}

 private:
  Level level_;
  std::string_view target_;
  std::uint32_t line_;
  std::string_view file_;
  const Field* fields_;
  std::size_t field_count_;
  fmt::string_view format_;
  fmt::format_args args_;
};

// Receives every event that passes the filter; may be called from any thread
// at once, so implementations synchronise themselves. Must not log.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
};

class Filter;

// Installs the process-wide subscriber with its filter. Only the first call
// takes effect; later ones return false and drop their arguments.
bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber, Filter filter);
bool has_global_subscriber();

// True when an event of this level and target would reach any subscriber.
bool enabled(std::string_view target, Level level) noexcept;

namespace detail {
// Fast check without locks: a bit per level telling whether any filter could
// pass that level at all.
extern std::atomic<std::uint8_t> g_level_mask;
void dispatch(const Event& event) noexcept;
inline bool maybe_enabled(Level level) noexcept {
  return (g_level_mask.load(std::memory_order_relaxed) >> static_cast<unsigned>(level)) & 1u;
}
}  // namespace detail

// Builds one event on the stack; `msg` dispatches it. At most kMaxFields fields
// (no event of ours has nearly as many); further ones are dropped.
class EventBuilder {
 public:
  static constexpr std::size_t kMaxFields = 24;

  EventBuilder(Level level, std::string_view target,
               std::source_location loc = std::source_location::current()) noexcept
      : level_(level), target_(target), line_(loc.line()), file_(loc.file_name()) {}

  EventBuilder& i64(std::string_view name, std::int64_t v) noexcept {
    if (auto* f = slot(name, FieldKind::Signed)) f->value.i = v;
    return *this;
  }
  EventBuilder& u64(std::string_view name, std::uint64_t v) noexcept {
    if (auto* f = slot(name, FieldKind::Unsigned)) f->value.u = v;
    return *this;
  }
  EventBuilder& f64(std::string_view name, double v) noexcept {
    if (auto* f = slot(name, FieldKind::Double)) f->value.d = v;
    return *this;
  }
  EventBuilder& boolean(std::string_view name, bool v) noexcept {
    if (auto* f = slot(name, FieldKind::Bool)) f->value.b = v;
    return *this;
  }
  EventBuilder& text(std::string_view name, std::string_view v) noexcept {
    if (auto* f = slot(name, FieldKind::Text)) f->value.text = v;
    return *this;
  }
  // Any value with a fmt formatter; formatted only if a sink asks for it.
  template <class T>
  EventBuilder& debug(std::string_view name, const T& v) noexcept {
    if (auto* f = slot(name, FieldKind::Debug)) {
      f->value.debug.object = &v;
      f->value.debug.format = [](const void* o, std::string& out) {
        fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(o));
      };
    }
    return *this;
  }
  // Picks the kind from the C++ type.
  template <class T>
  EventBuilder& field(std::string_view name, const T& v) noexcept {
    if constexpr (std::is_same_v<T, bool>) return boolean(name, v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return i64(name, v);
    else if constexpr (std::is_integral_v<T>) return u64(name, v);
    else if constexpr (std::is_floating_point_v<T>) return f64(name, v);
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return text(name, v);
    else return debug(name, v);
  }

  template <class... Args>
  void msg(fmt::format_string<Args...> format, Args&&... args) noexcept {
    auto store = fmt::make_format_args(args...);
    Event e(level_, target_, line_, file_, fields_.data(), count_, format, fmt::format_args(store));
    detail::dispatch(e);
  }

 private:
  Field* slot(std::string_view name, FieldKind kind) noexcept {
    if (count_ == kMaxFields) return nullptr;
    Field& f = fields_[count_++];
    f.name = name;
    f.value.kind = kind;
    return &f;
  }

  Level level_;
  std::string_view target_;
  std::uint32_t line_;
  std::string_view file_;
  std::array<Field, kMaxFields> fields_;
  std::size_t count_ = 0;
};

// Thrown by `panic` after the hook ran; see the header comment.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PanicHook = void (*)(std::string_view message, const std::source_location& loc);
// Installs the hook once; later calls return false.
bool set_panic_hook(PanicHook hook);
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

}  // namespace qev::log

// The if/else form keeps the whole statement, argument evaluation included,
// behind the filter check.
#define QEV_LOG(LEVEL, TARGET)                                                              \
  if (!(::qev::log::detail::maybe_enabled(::qev::log::Level::LEVEL) &&                      \
        ::qev::log::enabled((TARGET), ::qev::log::Level::LEVEL))) {                         \
  } else                                                                                    \
    ::qev::log::EventBuilder(::qev::log::Level::LEVEL, (TARGET))

#define QEV_TRACE(TARGET) QEV_LOG(Trace, TARGET)
#define QEV_DEBUG(TARGET) QEV_LOG(Debug, TARGET)
#define QEV_INFO(TARGET) QEV_LOG(Info, TARGET)
#define QEV_WARN(TARGET) QEV_LOG(Warn, TARGET)
#define QEV_ERROR(TARGET) QEV_LOG(Error, TARGET)
