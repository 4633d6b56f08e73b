#include <gst/gst.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media/sink_calls.hpp"
#include "qev/log/log.hpp"
#include "qev/log/plain.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/redact.hpp"

namespace rtc_bridge {
namespace impl {
namespace {

struct WantedCheck;

// One installed sink. Sinks are called outside the list's lock, through the
// feeds' sink-call records: removing one waits until no other thread is inside it.
struct SinkEntry {
  std::uint64_t id;
  std::shared_ptr<const LogFunction> fn;
  std::shared_ptr<const LogWanted> wanted;  // none: every line
  std::shared_ptr<SinkCalls> calls = std::make_shared<SinkCalls>();
  std::shared_ptr<WantedCheck> check;  // the same `wanted`, in the published list
};

std::mutex& sinks_mu() {  // a leaf: no sink is called under it, only their `wanted` checks
  static std::mutex mu;
  return mu;
}
std::vector<SinkEntry>& sinks() {
  static std::vector<SinkEntry> list;
  return list;
}
std::atomic<int> g_sink_count{0};
std::atomic<std::uint64_t> g_next_sink_id{1};

// The sinks' `wanted` checks as one published list, read without a lock on
// the media threads, which ask it for every line before formatting it. A
// removed check is marked first; removal then waits for the checks of it
// already running, so it is never called after its sink's removal returned.
struct WantedCheck {
  std::shared_ptr<const LogWanted> wanted;  // none: every line
  std::atomic<int> running{0};
  std::atomic<bool> removed{false};
};
using WantedList = std::vector<std::shared_ptr<WantedCheck>>;
std::atomic<std::shared_ptr<const WantedList>>& wanted_list() {
  static std::atomic<std::shared_ptr<const WantedList>> list{std::make_shared<const WantedList>()};
  return list;
}
std::atomic<std::uint64_t> g_wanted_generation{0};
thread_local const WantedCheck* t_checking = nullptr;
// Each thread's copy of the list: a line costs a look at the generation, not
// a reference taken on the shared list.
thread_local std::shared_ptr<const WantedList> t_wanted;
thread_local std::uint64_t t_wanted_generation = ~std::uint64_t{0};

// Caller holds sinks_mu().
void publish_wanted_locked(std::shared_ptr<WantedCheck> added, const WantedCheck* dropped) {
  auto next = std::make_shared<WantedList>();
  for (const auto& c : *wanted_list().load())
    if (c.get() != dropped) next->push_back(c);
  if (added) next->push_back(std::move(added));
  wanted_list().store(std::move(next));
  g_wanted_generation.fetch_add(1, std::memory_order_release);
}

qev::log::Level to_log_level(Severity s) {
  switch (s) {
    case Severity::Error: return qev::log::Level::Error;
    case Severity::Warning: return qev::log::Level::Warn;
    case Severity::Info: return qev::log::Level::Info;
    default: return qev::log::Level::Debug;
  }
}

// GStreamer's levels to the sink severities and to the plain-line levels.
Severity severity_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return Severity::Error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return Severity::Warning;
    case GST_LEVEL_INFO: return Severity::Info;
    default: return Severity::Verbose;
  }
}
qev::log::Level plain_level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return qev::log::Level::Error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return qev::log::Level::Warn;
    case GST_LEVEL_INFO: return qev::log::Level::Info;
    case GST_LEVEL_DEBUG: return qev::log::Level::Debug;
    default: return qev::log::Level::Trace;
  }
}

void gst_log_handler(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                     const gchar* function, gint line, GObject* object, GstDebugMessage* message,
                     gpointer /*user_data*/) {
  const auto plain = plain_level_of(level);
  const bool to_plain = qev::log::plain_enabled(plain);
  // Before the message is formatted: these come on the media threads.
  if (!to_plain && !any_sink_wants(severity_of(level))) return;
  const gchar* text = gst_debug_message_get(message);
  std::string where;
  // The name only: taking the object's lock here could deadlock a caller that holds it.
  if (object && GST_IS_OBJECT(object) && GST_OBJECT_NAME(object))
    where = std::string(" <") + GST_OBJECT_NAME(object) + ">";
  std::string raw = std::string(gst_debug_category_get_name(category)) + where + " " +
                    (file ? file : "") + ":" + std::to_string(line) + ":" + (function ? function : "") +
                    ": " + (text ? text : "");
  const std::string clean = redact_line(raw);
  if (to_plain) qev::log::log_plain(plain, clean);
  dispatch_to_sinks(clean, severity_of(level));
}

void glib_log_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  GstDebugLevel level = GST_LEVEL_DEBUG;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = GST_LEVEL_ERROR;
  else if (flags & G_LOG_LEVEL_WARNING) level = GST_LEVEL_WARNING;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = GST_LEVEL_INFO;
  const bool to_plain = qev::log::plain_enabled(plain_level_of(level));
  if (!to_plain && !any_sink_wants(severity_of(level))) return;
  const std::string clean = redact_line(std::string(domain ? domain : "") + ": " + (message ? message : ""));
  if (to_plain) qev::log::log_plain(plain_level_of(level), clean);
  dispatch_to_sinks(clean, severity_of(level));
}

std::string target_for(std::string_view file_tag) {
  auto name = file_tag;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return "rtc_bridge::" + std::string(name);
}

}  // namespace

bool any_sink_installed() { return g_sink_count.load(std::memory_order_relaxed) > 0; }

bool any_sink_wants(Severity severity) {
  if (!any_sink_installed()) return false;
  // Not inside a check of this thread: the list being walked stays.
  if (const auto now = g_wanted_generation.load(std::memory_order_acquire);
      !t_checking && (now != t_wanted_generation || !t_wanted)) {
    t_wanted = wanted_list().load();
    t_wanted_generation = now;
  }
  const WantedList& checks = *t_wanted;
  return std::any_of(checks.begin(), checks.end(), [&](const std::shared_ptr<WantedCheck>& c) {
    if (!c->wanted) return true;
    c->running.fetch_add(1);
    bool wants = false;
    if (!c->removed.load()) {
      const WantedCheck* outer = std::exchange(t_checking, c.get());
      wants = (*c->wanted)(severity);
      t_checking = outer;
    }
    c->running.fetch_sub(1);
    return wants;
  });
}

void dispatch_to_sinks(const std::string& line, Severity severity) {
  if (!any_sink_installed()) return;
  std::vector<SinkEntry> snapshot;
  {
    std::lock_guard lock(sinks_mu());
    for (const auto& e : sinks())
      if (!e.wanted || (*e.wanted)(severity)) snapshot.push_back(e);
  }
  call_sinks(snapshot, [&](const SinkEntry& e) {
    try {
      (*e.fn)(line, severity);
    } catch (...) {
      // A sink that throws must not take the stack's thread down with it.
    }
  });
}

void bridge_log(Severity severity, std::string_view file_tag, std::string_view text,
                std::source_location loc) {
  const std::string target = target_for(file_tag);
  const auto level = to_log_level(severity);
  const bool to_log = qev::log::detail::maybe_enabled(level) && qev::log::enabled(target, level);
  const bool to_plain = qev::log::plain_enabled(level);  // the audio-device failure classifier
  if (!to_log && !to_plain && !any_sink_wants(severity)) return;
  // Our lines quote the stack's errors, which may carry addresses and secrets.
  const std::string clean = redact_line(text);
  std::string line = "(";
  line.append(file_tag).append(":").append(std::to_string(loc.line())).append("): ");
  line.append(clean);
  if (to_plain) qev::log::log_plain(level, line);
  dispatch_to_sinks(line, severity);
  if (to_log) qev::log::EventBuilder(level, target, loc).text("source", file_tag).msg("{}", clean);
}

bool ensure_gstreamer() {
  static const bool ok = [] {
    // The DTLS elements' threads may still end while the process exits: an
    // exit handler freeing OpenSSL's per-thread state under them would free it
    // twice. Effective where this is OpenSSL's first use in the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      if (error) g_error_free(error);
      return false;
    }
    // The functions, not GStreamer's macros of the same names (they compare a
    // function pointer with void*, which -Wpedantic warns of): NULL is the default.
    // Only the levels read here are switched on: GStreamer's global minimum
    // follows the categories' thresholds, where gst_debug_set_active() would
    // raise it to the top and let every memory-dump site format each packet
    // before its category drops the lines.
    (gst_debug_remove_log_function)(nullptr);
    (gst_debug_add_log_function)(gst_log_handler, nullptr, nullptr);
    gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    gst_debug_set_threshold_from_string("webrtc*:4,nice*:4,dtls*:4,sctp*:4", FALSE);
    const auto all = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"GStreamer", "GStreamer-WebRTC", "GStreamer-SDP", "libnice"})
      g_log_set_handler(domain, all, glib_log_handler, nullptr);
    return true;
  }();
  return ok;
}

}  // namespace impl

LogSink::LogSink() : id_(impl::g_next_sink_id.fetch_add(1)) {}

LogSink::~LogSink() {
  std::shared_ptr<impl::SinkCalls> calls;
  std::shared_ptr<impl::WantedCheck> check;
  {
    std::lock_guard lock(impl::sinks_mu());
    auto& list = impl::sinks();
    for (auto& e : list)
      if (e.id == id_) {
        calls = e.calls;
        check = e.check;
      }
    std::erase_if(list, [this](const impl::SinkEntry& e) { return e.id == id_; });
    impl::g_sink_count.store(static_cast<int>(list.size()));
    if (check) {
      check->removed.store(true);
      impl::publish_wanted_locked(nullptr, check.get());
    }
  }
  // After this returns the sink is never called again; a sink removed from
  // inside its own call waits only for the other threads. A check runs for
  // the length of a level test, so waiting for it spins.
  if (check)
    while (check->running.load() > (impl::t_checking == check.get() ? 1 : 0))
      std::this_thread::yield();
  if (calls) impl::finish_removal(*calls);
}

std::unique_ptr<LogSink> new_log_sink(LogFunction fn, LogWanted wanted) {
  impl::ensure_gstreamer();
  std::unique_ptr<LogSink> sink(new LogSink());
  auto check = std::make_shared<impl::WantedCheck>();
  if (wanted) check->wanted = std::make_shared<const LogWanted>(std::move(wanted));
  std::lock_guard lock(impl::sinks_mu());
  impl::sinks().push_back({sink->id_, std::make_shared<const LogFunction>(std::move(fn)),
                           check->wanted, std::make_shared<impl::SinkCalls>(), check});
  impl::publish_wanted_locked(check, nullptr);
  impl::g_sink_count.store(static_cast<int>(impl::sinks().size()));
  return sink;
}

}  // namespace rtc_bridge
