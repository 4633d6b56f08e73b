#pragma once
// A private Xvfb and the capture-window-helper process, both started with a
// known process id and stopped by it, and windows of this process. Brings in
// Xlib: include it after headers whose names Xlib's macros clash with.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qev::capture::testing {

inline pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int keep_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (in_fd >= 0) dup2(in_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reads one line within the timeout; nothing on timeout or end of file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, std::size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A window of this process on the root, filled with `colour` (0xRRGGBB),
// mapped and known to the server when this returns.
inline Window map_own_window(Display* dpy, int x, int y, unsigned width, unsigned height,
                             unsigned long colour) {
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, 0, colour);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

class XServer {
 public:
  explicit XServer(const std::string& geometry = "1920x1080x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp",
                  "-noreset"},
                 -1, -1, fds[1]);
    close(fds[1]);
    LineReader reader(fds[0]);
    auto number = reader.line(std::chrono::seconds(30));
    close(fds[0]);
    if (!number) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + *number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XServer() { kill(SIGTERM); }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Helper {
 public:
  Helper() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* path = std::getenv("QEV_CAPTURE_HELPER");
    pid_ = spawn({path ? path : "capture-window-helper"}, in[0], out[1], -1);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_.emplace(from_);
    if (next_line() != "ready") throw std::runtime_error("helper did not start");
  }
  ~Helper() {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(to_);
    close(from_);
  }
  pid_t pid() const { return pid_; }

  // Sends one or more commands (one per line) and waits for as many answers;
  // returns false when one failed. Other lines are kept as reports.
  bool run(const std::string& commands) {
    std::string text = commands + "\n";
    if (write(to_, text.data(), text.size()) != ssize_t(text.size())) return false;
    std::size_t answers = 0;
    for (char c : commands) answers += c == '\n';
    ++answers;
    bool ok = true;
    while (answers > 0) {
      auto line = next_line();
      if (line.rfind("created ", 0) == 0) {
        const auto sp = line.rfind(' ');
        created_[line.substr(8, sp - 8)] = std::stoul(line.substr(sp + 1));
      } else if (line == "ok") {
        --answers;
      } else if (line.rfind("error", 0) == 0) {
        ok = false;
        --answers;
      } else {
        reports_.push_back(line);
      }
    }
    return ok;
  }
  unsigned long window(const std::string& name) const { return created_.at(name); }
  // The next input report, waiting up to ten seconds.
  std::optional<std::string> report() {
    if (reports_.empty()) {
      auto line = reader_->line(std::chrono::seconds(10));
      if (!line) return std::nullopt;
      return line;
    }
    std::string r = reports_.front();
    reports_.pop_front();
    return r;
  }

 private:
  std::string next_line() {
    auto line = reader_->line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("helper went silent");
    return *line;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::optional<LineReader> reader_;
  std::map<std::string, unsigned long> created_;
  std::deque<std::string> reports_;
};

}  // namespace qev::capture::testing
