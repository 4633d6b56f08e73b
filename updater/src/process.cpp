/*
 * Starts child programs through posix_spawn and collects their end or their output. The public
 * starters share one private spawn, which turns a failed start into a text naming the program.
 * spawn_detached hands back the pid at once, while run_and_wait and capture_output go on to reap,
 * which blocks for the child's status. wait_for_exit stands apart: it watches a pid through a
 * descriptor, with a time limit, and takes no status.
 */
#include "qev/updater/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qev::updater {

using tavro::support::err;

namespace {

// The pointers refer into argv's own strings, so argv must outlive the result and stay unchanged.
// The closing null is how the child finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

tavro::support::Result<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                                 bool own_session, const std::filesystem::path& cwd,
                                                 int stdout_fd = -1) {
  if (argv.empty()) return err(std::string("no program to start"));
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // The caller's signal mask and dispositions are not the child's business.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  // The directory change happens in the child before the program is loaded, so a relative argv[0]
  // is looked up from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  auto args = c_argv(argv);
  pid_t pid = -1;
  // posix_spawn takes args[0] as a path without searching PATH, and returns its error code instead
  // of setting errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

tavro::support::Result<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv) {
  return spawn(argv, true, {});
}

tavro::support::Result<int, std::string> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal maps above 128, as in shells: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

tavro::support::Result<int, std::string> run_and_wait(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& cwd) {
  auto pid = spawn(argv, false, cwd);
  if (!pid) return err(std::move(pid).error());
  return reap(*pid);
}

tavro::support::Result<std::string, std::string> capture_output(
    const std::vector<std::string>& argv, std::size_t limit) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its stdout
  // does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, false, {}, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return err(std::move(pid).error());
  }
  std::string out;
  bool too_long = false;
  char buf[4096];
  // read returns 0 only when no write end is left open, which is why the parent has already closed
  // its own.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the loop still reads and drops the data. Otherwise the child could block on a
    // full pipe and reap would never return.
    if (out.size() + static_cast<std::size_t>(n) > limit) too_long = true;
    if (!too_long) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto status = reap(*pid);
  if (!status) return err(std::move(status).error());
  if (too_long) return err(argv[0] + ": too much output");
  if (*status != 0) return err(argv[0] + " ended with status " + std::to_string(*status));
  return out;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that no such process exists, which counts as ended; another failure counts as not
  // ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc > 0;
}

}  // namespace qev::updater
