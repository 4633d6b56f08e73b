// The logging set-up installs process-wide state once, so its steps run in one
// test in their own program.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "qev/log/files.hpp"
#include "qev/log/plain.hpp"

namespace fs = std::filesystem;
using namespace qev::log;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InitLogging, WholeSetUp) {
  const fs::path base = fs::temp_directory_path() / ("qev-init-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);

  // The data folder must be absolute; an empty value does not fall back.
  for (const char* bad : {"", "qevdata", "./data"}) {
    setenv("QEV_DATA_DIR", bad, 1);
    auto r = log_dir();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(text(r.error()), "QEV_DATA_DIR must be absolute");
    EXPECT_FALSE(init_logging({}).ok());
  }
  setenv("QEV_DATA_DIR", (base.string() + "/").c_str(), 1);
  EXPECT_EQ(*log_dir(), base / "logs");
  unsetenv("QEV_DATA_DIR");
  ASSERT_TRUE(log_dir().ok());
  EXPECT_EQ(*log_dir(), fs::path(std::getenv("HOME")) / ".local/share/qev/logs");
  setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
  EXPECT_EQ(*diag::log_dir(), base / "xdg" / "qev" / "logs");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(log_dir().ok());  // from the password database
  setenv("HOME", saved_home.c_str(), 1);

  // A file or a link named logs stops the start.
  setenv("QEV_DATA_DIR", (base / "a").c_str(), 1);
  fs::create_directories(base / "a");
  { std::ofstream(base / "a" / "logs") << "x"; }
  auto r = init_logging({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io.kind, tavro::support::IoErrorKind::InvalidInput);
  setenv("QEV_DATA_DIR", (base / "b").c_str(), 1);
  fs::create_directories(base / "b" / "target");
  fs::create_directory_symlink(base / "b" / "target", base / "b" / "logs");
  EXPECT_FALSE(init_logging({}).ok());

  // Hermetic: the folder is made, nothing is installed.
  setenv("QEV_DATA_DIR", (base / "c" / "deep").c_str(), 1);
  setenv("TAVRO_HERMETIC", "", 1);
  auto hermetic = init_logging({});
  ASSERT_TRUE(hermetic.ok());
  EXPECT_TRUE(fs::is_directory(hermetic->path));
  QEV_ERROR("qev_app").msg("nowhere");
  EXPECT_TRUE(fs::is_empty(hermetic->path));
  EXPECT_FALSE(has_global_subscriber());
  unsetenv("TAVRO_HERMETIC");

  // The real set-up: qev_app below warn is filtered out, the bridge event is not.
  setenv("QEV_DATA_DIR", (base / "d").c_str(), 1);
  setenv("QEV_LOG", "info,qev_app=warn", 1);
  bool bridge_called = false;
  InitOptions opts;
  opts.install_plain_bridge = [&] { bridge_called = true; return true; };
  auto ok = init_logging(opts);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(has_global_subscriber());
  EXPECT_TRUE(bridge_called);
  QEV_INFO("qev_app").msg("not written");
  QEV_WARN("qev_app::diag").u64("count", 1).msg("written");
  std::string all;
  std::string history;
  for (const auto& e : fs::directory_iterator(ok->path)) {
    (e.path().filename().string().rfind("qev-history-", 0) == 0 ? history : all) += slurp(e.path());
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_NE(all.find("\"fields\":{\"count\":1,\"message\":\"<redacted>\"},\"level\":\"WARN\""), std::string::npos) << all;
  EXPECT_NE(history.find("{\"area\":\"audio\",\"event\":\"adm\",\"message\":\"<redacted>\",\"state\":\"adm_log_on\"}"),
            std::string::npos) << history;
  unsetenv("QEV_LOG");
  fs::remove_all(base);
}

}  // namespace
