#pragma once
// In-memory capture of log events for tests: while a Capture lives it receives
// every event its filter passes (besides the global subscriber), with the
// message formatted and every field copied.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/log/filter.hpp"
#include "qev/log/log.hpp"

namespace qev::log {

struct CapturedField {
  std::string name;
  FieldKind kind;
  // Debug values are stored formatted, as text.
  std::variant<std::int64_t, std::uint64_t, double, bool, std::string> value;

  std::optional<std::string> as_text() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::uint32_t line;
  std::string message;
  std::vector<CapturedField> fields;

  // The last field of that name, or null.
  const CapturedField* field(std::string_view name) const;
  // Text form of a field's value (text, debug or number), or nullopt.
  std::optional<std::string> value(std::string_view name) const;
};

class Capture {
 public:
  explicit Capture(Filter filter = Filter::everything());
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose target equals or starts with `target_prefix`.
  std::vector<CapturedEvent> events_for(std::string_view target_prefix) const;
  // True when some event's message contains `needle`.
  bool contains_message(std::string_view needle) const;
  void clear();

  // Internal: called by the dispatcher.
  void record(const Event& event);
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace qev::log
