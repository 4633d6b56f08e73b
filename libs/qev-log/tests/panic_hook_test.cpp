// Death tests: each child installs the recorder, dies, and the parent reads
// the record back from the log folder.
#include <pthread.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qev/log/files.hpp"
#include "qev/log/log.hpp"
#include "qev/log/panic_record.hpp"

namespace fs = std::filesystem;
namespace ql = qev::log;

namespace {

// Thrown as the message in these tests so that records() can search the written files for it.
constexpr std::string_view kSecret = "secret-message-42";

[[noreturn]] void throw_secret() { throw std::runtime_error(std::string(kSecret)); }

// Shares one log folder between the dying child, which writes into it, and the parent, which reads
// it afterwards. The folder is named after the test, so both processes arrive at the same path.
class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the test program again for the child, which runs SetUp once more before it
    // reaches the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same in the re-run child: HOME is this test run's own folder.
    const char* home = std::getenv("HOME");
    dir_ = fs::path(home ? home : "/tmp") / "panic-logs" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // In the child this happens before the recorder is installed, so the record written later
    // survives for the parent.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // All panic records of the folder; the whole text must not hold the message.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    // Without this a missing folder would throw from the iterator; an empty list lets the size
    // check fail instead.
    if (!fs::exists(dir_)) return out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find(kSecret), std::string::npos);
      std::string line;
      while (std::getline(text, line)) {
        // Parsing without exceptions turns a damaged line into a test failure that shows the line.
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (!j.is_discarded() && j.value("target", "") == "qev_panic") out.push_back(j);
      }
    }
    return out;
  }

  // Checks the parts common to panics, uncaught exceptions and signals. No source line is recorded
  // in "line", which stays null; the position is in the location field.
  static void expect_record(const nlohmann::json& r, std::string_view thread, const std::string& location_end) {
    EXPECT_EQ(r.at("level"), "ERROR");
    EXPECT_TRUE(r.at("line").is_null());
    EXPECT_GT(r.at("at").get<std::int64_t>(), 0);
    const auto& f = r.at("fields");
    EXPECT_EQ(f.at("thread"), thread);
    EXPECT_TRUE(f.at("location").get<std::string>().ends_with(location_end)) << f.at("location");
    const auto bt = f.at("backtrace").get<std::string>();
    EXPECT_TRUE(bt.starts_with("   0: ")) << bt;
    EXPECT_LE(bt.size(), ql::kPanicBacktraceLimit);
    EXPECT_EQ(bt.back(), '\n');
  }

  fs::path dir_;
};

// An exception that leaves a thread function ends in std::terminate, so the child dies although
// main is waiting in join.
TEST_F(PanicHook, PanicOnNamedThread) {
  EXPECT_DEATH(
      {
        ql::diag::panic_hook(dir_);
        std::thread t([&] {
          ::pthread_setname_np(::pthread_self(), "worker 7");
          ql::panic(kSecret);
        });
        t.join();
      },
      "PanicError");
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  expect_record(got[0], "worker 7", "");
  const auto location = got[0].at("fields").at("location").get<std::string>();
  EXPECT_NE(location.find("panic_hook_test.cpp:"), std::string::npos) << location;
}

// The noexcept lambda turns the escaping exception into std::terminate before the test framework
// can catch it. A plain exception carries no source position, so the location is a fixed text with
// 0:0.
TEST_F(PanicHook, UncaughtExceptionOnMainThread) {
  EXPECT_DEATH(
      {
        ql::diag::panic_hook(dir_);
        []() noexcept { throw_secret(); }();
      },
      "runtime_error");
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  expect_record(got[0], "main", "uncaught exception:0:0");
}

// raise delivers the signal to the calling thread, so the record has to name the worker and not
// main.
TEST_F(PanicHook, SegmentationFaultOnUnnamedThread) {
  EXPECT_DEATH(
      {
        ql::diag::panic_hook(dir_);
        std::thread t([] { std::raise(SIGSEGV); });
        t.join();
      },
      "");
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  expect_record(got[0], "unnamed", "SIGSEGV:0:0");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Exact comparison: group and others must have no access to the log file.
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The lambda's noexcept ends the process before the outer lock_guard is unwound, so the write lock
// is still held when the record is made.
TEST_F(PanicHook, PanicWhileHoldingTheWriteLockDoesNotDeadlock) {
  EXPECT_DEATH(
      {
        ql::diag::panic_hook(dir_);
        std::lock_guard lock(ql::log_write_lock());
        []() noexcept { ql::panic(kSecret); }();
      },
      "PanicError");
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  expect_record(got[0], "main", "");
  EXPECT_NE(got[0].dump().find("panic_hook_test.cpp:"), std::string::npos);
}

// A caught panic leaves its record too, and just one. The exit code tells the outcomes apart: 3 if
// the first install fails or the second succeeds, 4 if panic returns, 0 if the exception is
// caught.
TEST_F(PanicHook, CaughtPanicKeepsRunningAndInstallsOnce) {
  EXPECT_EXIT(
      {
        if (!ql::diag::panic_hook(dir_) || ql::diag::panic_hook(dir_)) std::_Exit(3);
        try {
          ql::panic(kSecret);
        } catch (const ql::PanicError&) {
          // _Exit leaves at once, without running exit handlers or static destructors.
          std::_Exit(0);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "panic in thread 'main'");
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
