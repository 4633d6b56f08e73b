/*
 * Starts a program with posix_spawn and lets a test talk to it line by line. The constructor
 * connects the pipes, read_line and send_line exchange text, and wait collects the exit code once
 * and keeps it for later calls. The object owns the child and both pipe ends, so its destructor
 * kills a child that is still running and closes the pipes.
 */
#pragma once
// A tavro-graph-helper child with pipes on stdin and stdout. Tests synchronise
// with it through its lines, never through sleeps, and stop it by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ; the child gets the same environment as the
// tests.
extern char** environ;

namespace tavro::graph::test {

class HelperProcess {
 public:
  explicit HelperProcess(std::vector<std::string> args) {
    // The helper's path serves as argv[0] and as the file to run. posix_spawn does not search
    // PATH, so it must be a usable path.
    args.insert(args.begin(), TAVRO_GRAPH_HELPER);
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the child and of other helpers started later. An
    // inherited write end would hold a pipe open and hide its end of file.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made on 0 and 1 do not carry the close-on-exec flag, so they survive into the
    // helper.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // After a failed spawn the value of pid_ is unspecified, so it is set back to -1 for started,
    // wait and kill.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are already closed here; keeping out[1] open would stop read_line from
    // seeing end of file.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    kill();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output, or none after `limit` or at EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before reading, as one read may bring several lines, such as "count
      // 0\ncount 1\n".
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // At end of file a last piece without a newline is not returned as a line.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void send_line(const std::string& line = "go") {
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }

  // Exit code, or 128 + signal; -1 when it was not started.
  int wait() {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once collected, the pid may be reused by the system, so it is forgotten and a later kill
    // cannot hit another process.
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  void kill() {
    // This guard matters because a pid of -1 would send the signal to every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Collecting the child leaves no zombie, and its locks are gone on return. The stored code is
    // then 128 + 9 = 137 if SIGKILL ended it.
    wait();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
};

}  // namespace tavro::graph::test
