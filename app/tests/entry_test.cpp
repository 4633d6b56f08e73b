#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "entry.hpp"

namespace {

TEST(BuildInfo, FiveLinesInOrder) {
  const std::string t = qev::app::build_info_text();
  EXPECT_EQ(t.rfind("version=0.19.2\narch=", 0), 0u) << t;
  EXPECT_NE(t.find("\nos=linux\nidentifier=app.qev.desktop\nnative_rtc=true\n"), std::string::npos) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 5);
}

TEST(BuildInfo, OnlyTheExactArgumentMatches) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    bool prints;
  };
  const Case cases[] = {
      {"only", {"qev", "--build-info"}, true},
      {"after others", {"qev", "--background", "--build-info"}, true},
      {"twice", {"qev", "--build-info", "--build-info"}, true},
      {"suffix", {"qev", "--build-info=1"}, false},
      {"capitals", {"qev", "--Build-Info"}, false},
      {"no dashes", {"qev", "build-info"}, false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto code = qev::app::print_build_info(c.args, fds[1]);
    close(fds[1]);
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    if (c.prints) {
      ASSERT_TRUE(code.has_value()) << c.name;
      EXPECT_EQ(*code, 0) << c.name;
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), qev::app::build_info_text()) << c.name;
    } else {
      EXPECT_FALSE(code.has_value()) << c.name;
      EXPECT_EQ(n, 0) << c.name;
    }
  }
}

TEST(BuildInfo, RefusedWriteGivesOne) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const char* args[] = {"qev", "--build-info"};
  EXPECT_EQ(qev::app::print_build_info(args, fd), 1);
  close(fd);
  const int closed_fd = 1000;  // no such descriptor: like a process without stdout
  EXPECT_EQ(qev::app::print_build_info(args, closed_fd), 0);
}

}  // namespace
