#include "qev/log/plain.hpp"

#include <atomic>

namespace qev::log {
namespace {
std::atomic<PlainSink*> g_sink{nullptr};
// Highest verbosity let through: -1 = off, else the lowest passing Level value.
std::atomic<int> g_min_level{-1};
}  // namespace

bool set_plain_sink(std::unique_ptr<PlainSink> sink) {
  PlainSink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get())) return false;
  sink.release();  // lives for the rest of the process
  return true;
}

bool has_plain_sink() { return g_sink.load() != nullptr; }

void set_plain_max_level(std::optional<Level> level) {
  g_min_level.store(level ? static_cast<int>(*level) : -1);
}

bool plain_enabled(Level level) noexcept {
  const int min = g_min_level.load(std::memory_order_relaxed);
  return min >= 0 && static_cast<int>(level) >= min && g_sink.load(std::memory_order_relaxed) != nullptr;
}

void log_plain(Level level, std::string_view line) noexcept {
  if (!plain_enabled(level)) return;
  try {
    g_sink.load()->on_line(level, line);
  } catch (...) {
  }
}

}  // namespace qev::log
