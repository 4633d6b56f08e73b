#pragma once
// A temporary suite container and the `sqlite3` command-line tool reading
// its stores as another program of the suite would.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavro/graph/container.hpp"

namespace qev::app::suite::test {

inline constexpr std::string_view kAda = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kBen = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const tavro::graph::Instant kAt{
    std::chrono::seconds(1'741'080'600)};  // 2025-03-04 09:30:00 UTC

class TempContainer {
 public:
  TempContainer() {
    const char* home = std::getenv("HOME");
    std::string pattern = std::string(home ? home : "/tmp") + "/suite-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempContainer() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempContainer(const TempContainer&) = delete;
  TempContainer& operator=(const TempContainer&) = delete;
  const std::filesystem::path& path() const { return path_; }
  tavro::graph::Container container() const { return {path_}; }

 private:
  std::filesystem::path path_;
};

// The rows of `query` as sqlite3 prints them ("|" between columns, one line
// a row); the query is passed as one argument, never through a shell.
inline std::string sqlite(const std::filesystem::path& db, const std::string& query) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("sqlite3", "sqlite3", "-readonly", "-cmd", ".timeout 5000", db.c_str(), query.c_str(),
             nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

}  // namespace qev::app::suite::test
