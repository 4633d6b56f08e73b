/*
 * Keeps copies of log events in memory so that they can be queried afterwards. A Capture registers
 * its own address in the shared dispatch state for as long as it lives, and each change there is
 * made under that state's mutex and followed by a new level mask. Recorded events sit behind the
 * object's separate mutex, and queries hand out copies, so results stay valid after a later clear.
 */
#include "qev/log/capture.hpp"

#include <algorithm>

#include "dispatch_state.hpp"

namespace qev::log {

// Debug values are stored as formatted strings, so they are returned here as well. The typed
// getters do not convert: an unsigned 3 gives nullopt from as_i64.
std::optional<std::string> CapturedField::as_text() const {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}
std::optional<std::int64_t> CapturedField::as_i64() const {
  if (auto* v = std::get_if<std::int64_t>(&value)) return *v;
  return std::nullopt;
}
std::optional<std::uint64_t> CapturedField::as_u64() const {
  if (auto* v = std::get_if<std::uint64_t>(&value)) return *v;
  return std::nullopt;
}

const CapturedField* CapturedEvent::field(std::string_view name) const {
  // Searched from the back so that the last value of a repeated name wins, as in the log files.
  // The pointer refers into this event's own vector.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::optional<std::string> CapturedEvent::value(std::string_view name) const {
  const CapturedField* f = field(name);
  if (f == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      f->value);
}

Capture::Capture(Filter filter) : filter_(std::move(filter)) {
  auto& s = impl::state();
  std::lock_guard lock(s.mu);
  s.captures.push_back(this);
  s.capture_count.fetch_add(1);
  // Without this, a level that no other filter passes would still be stopped by the fast mask
  // check before reaching this capture.
  impl::recompute_mask_locked(s);
}

Capture::~Capture() {
  auto& s = impl::state();
  std::lock_guard lock(s.mu);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
  s.capture_count.fetch_sub(1);
  impl::recompute_mask_locked(s);
}

void Capture::record(const Event& event) {
  // Event data is borrowed for the call, so everything is copied and formatted now. This happens
  // before mu_ is taken, which keeps value formatters from running under the lock.
  CapturedEvent e{event.level(), std::string(event.target()), event.line(), event.message(), {}};
  for (const Field& f : event.fields()) {
    CapturedField cf{std::string(f.name), f.value.kind, std::string()};
    switch (f.value.kind) {
      case FieldKind::Signed: cf.value = f.value.i; break;
      case FieldKind::Unsigned: cf.value = f.value.u; break;
      case FieldKind::Double: cf.value = f.value.d; break;
      case FieldKind::Bool: cf.value = f.value.b; break;
      case FieldKind::Text: cf.value = std::string(f.value.text); break;
      case FieldKind::Debug: cf.value = f.value.debug.to_string(); break;
    }
    e.fields.push_back(std::move(cf));
  }
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturedEvent> Capture::events_for(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    // A plain text prefix, not a module boundary: "qev_signal" also selects "qev_signals::x". An
    // empty prefix selects everything.
    if (std::string_view(e.target).substr(0, prefix.size()) == prefix) out.push_back(e);
  }
  return out;
}

bool Capture::contains_message(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const CapturedEvent& e) { return e.message.find(needle) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace qev::log
