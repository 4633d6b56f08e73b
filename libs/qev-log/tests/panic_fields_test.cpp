/*
 * Checks what a crash or start-failure record may contain, without crashing. Thread names,
 * locations and backtraces go in as text, and whatever does not have the expected form is redacted
 * or cut off. The last test writes a real record into a temporary folder and compares the file
 * byte for byte.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qev/log/panic_record.hpp"

namespace fs = std::filesystem;
namespace qd = qev::log::diag;

namespace {

// Each field is judged alone, so a good thread name survives beside a redacted location. A name of
// 64 bytes passes and one of 65 does not. A location needs a file part, a line and a column, the
// last two numeric; colons inside the file part are fine.
TEST(PanicFields, ThreadAndLocation) {
  struct Case {
    std::string thread, location;
    std::string want_thread, want_location;
  };
  // 4 + 501 + 8 bytes.
  const std::string long_location = "src/" + std::string(501, 'a') + ".cpp:1:2";  // 513 bytes
  ASSERT_EQ(long_location.size(), 513u);
  const Case cases[] = {
      {"main", "src/app.cpp:10:5", "main", "src/app.cpp:10:5"},
      {"worker 2", R"(C:\dev\a.cpp:1:1)", "worker 2", R"(C:\dev\a.cpp:1:1)"},
      {"qev-pulse#1.x:_", "a:b.cpp:7:8", "qev-pulse#1.x:_", "a:b.cpp:7:8"},
      {"w\xC3\xA4rk", "a.cpp:1:", "<redacted>", "<redacted>"},
      {std::string(65, 'a'), long_location, "<redacted>", "<redacted>"},
      {std::string(64, 'a'), "a.cpp:10", std::string(64, 'a'), "<redacted>"},
      {"", ":1:2", "<redacted>", "<redacted>"},
      {"t", "a.cpp:x:2", "t", "<redacted>"},
  };
  for (const auto& c : cases) {
    const auto f = qd::panic_fields(c.thread, c.location, "");
    EXPECT_EQ(f.at("thread"), c.want_thread) << c.thread;
    EXPECT_EQ(f.at("location"), c.want_location) << c.location;
    EXPECT_EQ(f.at("backtrace"), "");
  }
}

// Lines are kept from the start until the first one that is neither a frame nor a position. CRLF
// becomes LF, and a missing final newline is added.
TEST(PanicFields, BacktraceKeepsLeadingFrameAndPositionLines) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"   0: foo\n             at src/a.cpp:1:2\r\n   1: bar", "   0: foo\n             at src/a.cpp:1:2\n   1: bar\n"},
      {"   0: foo\n\n   1: bar\n", "   0: foo\n"},                 // an empty line ends it
      {"note: hi\n   0: foo\n", ""},                                // a first line that is neither
      {"\xC2\xA0\xE3\x80\x80" "12\n 3: x: y\n", "\xC2\xA0\xE3\x80\x80" "12\n 3: x: y\n"},
      {"x1: no\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::panic_backtrace(c.in), c.want) << c.in;

  std::string many;
  // Each line is 28 to 30 bytes, so cutting at a line end leaves fewer than 40 bytes of the limit
  // unused.
  for (int i = 0; i < 1000; ++i) many += "  " + std::to_string(i) + ": some::function::name()\n";
  const std::string cut = qd::panic_backtrace(many);
  EXPECT_LE(cut.size(), qev::log::kPanicBacktraceLimit);
  EXPECT_GT(cut.size(), qev::log::kPanicBacktraceLimit - 40);
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_TRUE(many.starts_with(cut));
}

// The kind is the text before the first parenthesis, at most 48 bytes, so the quoted detail never
// reaches the record.
TEST(StartFailure, KindAndRecord) {
  EXPECT_EQ(qd::start_failure_kind("WebviewInit(\"no display\")"), "WebviewInit");
  EXPECT_EQ(qd::start_failure_kind(std::string(60, 'k')), std::string(48, 'k'));
  EXPECT_EQ(qd::start_failure_kind("(x)"), "");

  const fs::path dir = fs::temp_directory_path() / ("qev-startfail-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // 3 days and 5 seconds is 259205, the "at" value; the whole days give the 3 in the file name.
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds(86'400 * 3 + 5)};
  qd::record_start_failure(dir, "Setup(\"secret /home/x\")", now);
  std::ifstream in(dir / "qev-3.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            R"({"at":259205,"fields":{"event":"build_failed","kind":"Setup"},"level":"ERROR","line":null,"target":"qev_startup"})"
            "\n");
  fs::remove_all(dir);
}

}  // namespace
