// The stack's log: redacted, delivered to the installed sinks and the plain-line
// slot, never to standard error; the bridge's own lines reach the structured log.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "qev/log/capture.hpp"
#include "qev/log/plain.hpp"
#include "rtc_bridge/factory.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/redact.hpp"

namespace rtc_bridge {
namespace {

// The bridge hands every line to the project's scanner; what it adds is the cap.
TEST(Redact, ScrubsAddressesAndCandidatesAndKeepsOurNames) {
  struct Case {
    std::string in, secret, kept;
  };
  const std::vector<Case> cases = {
      {"bound to 192.168.1.20:5000", "192.168.1.20", "bound to <redacted:address>"},
      {"local fe80::1 and 2001:db8:0:0:0:0:0:1", "2001:db8",
       "<redacted:address> and <redacted:address>"},
      {"adding 'candidate:1 1 UDP 2015364095 127.0.0.1 57508 typ host' to 0", "127.0.0.1",
       "typ host' to 0"},
      {"candidate:1 1 UDP 2015364095 10.0.0.7 57508 typ host", "10.0.0.7",
       "<redacted:ice-candidate>"},
      {"offer:\r\nv=0\r\no=- 1 0 IN IP4 0.0.0.0\r\na=ice-pwd:xyz\r\n", "ice-pwd", "<redacted:sdp>"},
      {"AdmProxy::AcquirePlatformAdm() and std::string", "\x01",
       "AdmProxy::AcquirePlatformAdm() and std::string"},
      {"pad linked at 0:00:01.500000000 with 3 buffers", "\x01",
       "pad linked at 0:00:01.500000000 with 3 buffers"},
  };
  for (const auto& c : cases) {
    const auto out = impl::redact_line(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
}

TEST(Redact, CapsLongLinesBeforeScanningThem) {
  // A peer's 64 KiB channel label: linear work, a bounded line, the cut counted.
  const std::string label = "candidate:" + std::string(64 * 1024, 'a');
  const auto out = impl::redact_line("creating channel with label " + label);
  EXPECT_LE(out.size(), impl::kMaxLogLine);
  EXPECT_NE(out.find(" bytes>"), std::string::npos);
  // Masks are longer than what they replace: the limit holds after masking too.
  std::string addresses, short_addresses;
  while (addresses.size() < 10000) addresses += "10.0.0.1 ";
  while (short_addresses.size() < impl::kMaxLogLine - 16) short_addresses += "1.2.3.4 ";
  for (const auto& line : {addresses, short_addresses}) {
    const auto masked = impl::redact_line(line);
    EXPECT_LE(masked.size(), impl::kMaxLogLine) << line.size();
    EXPECT_EQ(masked.find("10.0.0.1"), std::string::npos);
    EXPECT_EQ(masked.find("1.2.3.4"), std::string::npos);
    EXPECT_NE(masked.find(" bytes>"), std::string::npos);
  }
  // An address across the limit is not cut in half and left readable.
  const std::string filler(impl::kMaxLogLine - 8, 'x');
  const auto split = impl::redact_line(filler + " 192.168.100.200 " + std::string(100, 'y'));
  EXPECT_EQ(split.find("192.168"), std::string::npos) << split.substr(filler.size());
}

struct Line {
  std::string text;
  Severity severity;
};

struct PlainLines : qev::log::PlainSink {
  void on_line(qev::log::Level level, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::string(line));
  }
  std::mutex mu;
  std::vector<std::pair<qev::log::Level, std::string>> lines;
};

// Runs `fn` with standard error sent to a file and returns what was written there.
template <class F>
std::string stderr_of(F fn) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

TEST(StackLog, LinesAreRedactedAndNeverReachStandardError) {
  auto plain = std::make_unique<PlainLines>();
  auto* plain_ptr = plain.get();
  ASSERT_TRUE(qev::log::set_plain_sink(std::move(plain)));
  qev::log::set_plain_max_level(qev::log::Level::Info);

  std::mutex mu;
  std::vector<Line> lines;
  auto sink = new_log_sink([&](std::string text, Severity s) {
    std::lock_guard lock(mu);
    lines.push_back({std::move(text), s});
  });
  GstDebugCategory* category = nullptr;
  category = _gst_debug_category_new("webrtctest", 0, "test lines");
  const std::string written =
      stderr_of([&] { GST_CAT_WARNING(category, "relay via 203.0.113.9:3478 for 10.1.2.3"); });
  EXPECT_EQ(written, "");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, Severity::Warning);
    EXPECT_NE(lines[0].text.find("relay via <redacted:address> for <redacted:address>"),
              std::string::npos);
    EXPECT_EQ(lines[0].text.find("203.0.113.9"), std::string::npos);
  }
  {
    std::lock_guard lock(plain_ptr->mu);
    ASSERT_EQ(plain_ptr->lines.size(), 1u);
    EXPECT_EQ(plain_ptr->lines[0].first, qev::log::Level::Warn);
    EXPECT_EQ(plain_ptr->lines[0].second.find("203.0.113.9"), std::string::npos);
  }
  // The bridge's own lines reach the plain slot too, where the audio-device
  // failure classifier reads its markers.
  impl::bridge_log(Severity::Error, "src/adm_proxy.cpp", "capturing did not start up properly");
  {
    std::lock_guard lock(plain_ptr->mu);
    ASSERT_EQ(plain_ptr->lines.size(), 2u);
    EXPECT_EQ(plain_ptr->lines[1].first, qev::log::Level::Error);
    EXPECT_TRUE(plain_ptr->lines[1].second.starts_with("(src/adm_proxy.cpp:"));
    EXPECT_NE(plain_ptr->lines[1].second.find("): capturing did not start up properly"),
              std::string::npos);
  }
  sink.reset();
  GST_CAT_ERROR(category, "after the sink is gone");
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), 2u);
}

TEST(StackLog, SinksAreCalledOutsideTheBridgesLocks) {
  // A sink that logs again, and one that removes itself, from inside its call.
  GstDebugCategory* category = _gst_debug_category_new("webrtcsinktest", 0, "test lines");
  std::atomic<int> calls{0};
  std::unique_ptr<LogSink> self_removing;
  auto reentrant = new_log_sink([&](std::string, Severity) {
    if (calls.fetch_add(1) == 0) GST_CAT_WARNING(category, "from inside a sink");
  });
  self_removing = new_log_sink([&](std::string, Severity) { self_removing.reset(); });
  GST_CAT_WARNING(category, "first line");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(self_removing, nullptr);
}

// The media threads ask for every line whether a sink takes it: a check held
// up on one thread does not hold up another thread's, and a sink removed
// meanwhile waits for the running check and is not asked again.
TEST(StackLog, ChecksOfWhetherASinkTakesALineRunSideBySide) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> removal_returned{false};
  std::atomic<bool> removed_before_check_ended{false};
  auto sink = new_log_sink([](std::string, Severity) {},
                           [&](Severity) {
                             if (calls.fetch_add(1) == 0) {
                               entered.set_value();
                               released.wait();
                               removed_before_check_ended = removal_returned.load();
                             }
                             return false;
                           });
  std::thread held([] { impl::any_sink_wants(Severity::Verbose); });
  entered.get_future().wait();
  auto other =
      std::async(std::launch::async, [] { return impl::any_sink_wants(Severity::Verbose); });
  const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::thread removal([&] {
    sink.reset();
    removal_returned = true;
  });
  release.set_value();
  held.join();
  removal.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(removed_before_check_ended.load());
  const int asked = calls.load();
  EXPECT_FALSE(impl::any_sink_wants(Severity::Verbose));
  EXPECT_EQ(calls.load(), asked);
}

// A check that installs a sink and asks again from inside itself: the list
// it is walked from stays whole, and the next line sees the new sink.
TEST(StackLog, ACheckMayChangeTheSinksAndAskAgain) {
  std::unique_ptr<LogSink> added;
  int asked = 0;
  auto sink = new_log_sink([](std::string, Severity) {},
                           [&](Severity) {
                             if (asked++ == 0) {
                               added = new_log_sink([](std::string, Severity) {});
                               EXPECT_FALSE(impl::any_sink_wants(Severity::Verbose));
                             }
                             return false;
                           });
  EXPECT_FALSE(impl::any_sink_wants(Severity::Verbose));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(impl::any_sink_wants(Severity::Verbose));
}

// A value whose text form counts how often it was made: the formatting of a
// line that quotes it shows in the count.
std::atomic<int> g_formatted{0};
GType counted_type() {
  static const GType type = [] {
    const GType t = g_boxed_type_register_static(
        "QevCountedLogValue", [](gpointer p) -> gpointer { return p; }, [](gpointer) {});
    g_value_register_transform_func(t, G_TYPE_STRING, [](const GValue*, GValue* out) {
      g_formatted.fetch_add(1);
      g_value_set_static_string(out, "counted");
    });
    return t;
  }();
  return type;
}

TEST(StackLog, ALineNoSinkTakesIsNeitherFormattedNorRedacted) {
  // The stack's lines reach the log at debug level; the log's level decides.
  qev::log::set_plain_max_level(std::nullopt);
  GstDebugCategory* category = _gst_debug_category_new("webrtcleveltest", 0, "test lines");
  static int marker = 0;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, counted_type());
  g_value_set_static_boxed(&v, &marker);
  GstStructure* quoted = gst_structure_new_empty("quoted");
  gst_structure_set_value(quoted, "value", &v);
  g_value_unset(&v);
  struct Case {
    qev::log::Filter level;
    int formatted;
  };
  const Case cases[] = {{qev::log::Filter::info(), 0}, {qev::log::Filter::everything(), 1}};
  for (const auto& c : cases) {
    qev::log::Capture capture(c.level);
    std::atomic<int> lines{0};
    auto sink = new_log_sink(
        [&](std::string, Severity) { lines.fetch_add(1); },
        [](Severity) { return qev::log::enabled("libwebrtc", qev::log::Level::Debug); });
    g_formatted = 0;
    GST_CAT_WARNING(category, "quoting %" GST_PTR_FORMAT, static_cast<void*>(quoted));
    EXPECT_EQ(g_formatted.load(), c.formatted);
    EXPECT_EQ(lines.load(), c.formatted);
  }
  gst_structure_free(quoted);
}

// GStreamer formats a memory dump (a hex dump of each packet, in the stack's
// RTP and SCTP paths) before its category's threshold drops the lines, for
// every level up to its global minimum. Once a factory set the stack up, that
// minimum is the highest level read here, and the lines read still come.
TEST(StackLog, OnlyTheLevelsReadAreSwitchedOn) {
  auto factory = PeerConnectionFactory::create_for_tests({{"127.0.0.1"}, nullptr});
  ASSERT_NE(factory, nullptr);
  EXPECT_LE(_gst_debug_min, GST_LEVEL_INFO);
  std::atomic<int> lines{0};
  auto sink = new_log_sink([&](std::string, Severity) { lines.fetch_add(1); });
  GstDebugCategory* stack = _gst_debug_category_new("webrtclevelsread", 0, "test lines");
  GST_CAT_INFO(stack, "an informational line of the stack");
  EXPECT_EQ(lines.load(), 1);
  GstDebugCategory* other = _gst_debug_category_new("otherlevelsread", 0, "test lines");
  GST_CAT_INFO(other, "not read");
  GST_CAT_WARNING(other, "read");
  EXPECT_EQ(lines.load(), 2);
}

TEST(BridgeLog, OwnLinesReachSinksAndTheStructuredLog) {
  qev::log::Capture capture;
  std::mutex mu;
  std::vector<Line> lines;
  auto sink = new_log_sink([&](std::string text, Severity s) {
    std::lock_guard lock(mu);
    lines.push_back({std::move(text), s});
  });
  auto factory = PeerConnectionFactory::create_for_tests({{"127.0.0.1"}, nullptr});
  auto pc = factory->create_peer_connection({}, std::make_unique<PeerConnectionObserver>());
  ASSERT_TRUE(pc.ok());
  (*pc)->restart_ice();
  // Our own lines quote the stack's errors: they are redacted like the stack's.
  impl::bridge_log(Severity::Error, "src/peer_connection.cpp",
                   "send branch: no route to 192.168.1.20");
  const auto events = capture.events_for("rtc_bridge::peer_connection");
  const bool found =
      std::any_of(events.begin(), events.end(), [](const qev::log::CapturedEvent& e) {
        return e.level == qev::log::Level::Warn &&
               e.message.find("ICE restart is not supported") != std::string::npos;
      });
  EXPECT_TRUE(found);
  std::lock_guard lock(mu);
  const bool tagged = std::any_of(lines.begin(), lines.end(), [](const Line& l) {
    return l.severity == Severity::Warning && l.text.rfind("(src/peer_connection.cpp:", 0) == 0 &&
           l.text.find("ICE restart is not supported") != std::string::npos;
  });
  EXPECT_TRUE(tagged);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const Line& l) {
    return l.text.find("192.168.1.20") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Line& l) {
    return l.text.find("no route to <redacted:address>") != std::string::npos;
  }));
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const qev::log::CapturedEvent& e) {
    return e.message.find("192.168.1.20") != std::string::npos;
  }));
}

TEST(BridgeLog, FailedCreationReportsTheInternalErrorAndDropsTheObserver) {
  qev::log::Capture capture;
  struct Dropped : PeerConnectionObserver {
    explicit Dropped(int* n) : n(n) {}
    ~Dropped() override { ++*n; }
    int* n;
  };
  int drops = 0;
  auto factory = PeerConnectionFactory::create_for_tests({{"not an address"}, nullptr});
  auto pc = factory->create_peer_connection({}, std::make_unique<Dropped>(&drops));
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().message,
            "0000000a000000000000"
            "00"
            "failed to initialize pc");
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(capture.contains_message("Failed to create peer connection: "));
}

}  // namespace
}  // namespace rtc_bridge
