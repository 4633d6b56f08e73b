#pragma once
// The slot for plain log lines of the WebRTC stack (GStreamer's debug log),
// apart from the structured log: one process-wide sink, set once, and a
// maximum level (off until a sink sets it).
#include <memory>
#include <optional>
#include <string_view>

#include "qev/log/log.hpp"

namespace qev::log {

class PlainSink {
 public:
  virtual ~PlainSink() = default;
  // Called on the stack's own threads; must not block for long and not log.
  virtual void on_line(Level level, std::string_view line) = 0;
};

// Only the first call takes effect; later ones return false.
bool set_plain_sink(std::unique_ptr<PlainSink> sink);
bool has_plain_sink();
// Lines above `level` in verbosity are dropped; nullopt switches the slot off.
void set_plain_max_level(std::optional<Level> level);
bool plain_enabled(Level level) noexcept;
void log_plain(Level level, std::string_view line) noexcept;

}  // namespace qev::log
