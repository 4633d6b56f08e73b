/*
 * Lets one process per socket path run and sends the launch of a later one to it. claim tries a
 * file lock: its holder binds the socket and gets an InstanceServer, while a later process sends
 * its arguments and working folder through hand_over and gets an empty claim. The server thread
 * reads one launch at a time, passes it to the callback and answers with a single byte. The lock,
 * not the socket file, decides who is first, so it is held until the socket is gone.
 */
#include "qev/app/surface/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qev/log/log.hpp"

namespace qev::app::surface {

using tavro::support::err;

namespace {

constexpr std::string_view kMagic = "QEVL";
constexpr int kIoTimeoutMs = 2000;
constexpr std::string_view kTarget = "qev_app::single_instance";

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 258 goes out as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t len = 0;
  // The length is checked against what is left before anything is copied. On failure the four
  // length bytes may already be consumed, so callers must stop there.
  if (!get_u32(in, len) || len > in.size()) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path needs room for its closing zero. A longer one is refused rather than cut, as a cut
  // path would name another socket.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits for `events` on `fd`; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

tavro::support::Result<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                                   const Launch& launch) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return err(std::string("the instance socket path is too long"));
  const std::string message = encode_launch(launch);
  if (message.size() > kMaxLaunchBytes) return err(std::string("the launch arguments are too long"));
  // The running instance may hold the lock a moment before it listens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      if (errno != ECONNREFUSED && errno != ENOENT) return err(errno_text("connect"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return err(errno_text("send"));
      }
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The shutdown above ends the server's reading; without it the server would time out and
    // refuse the launch. The answer gets 5 * 2000 ms, ten seconds, and a server that refuses
    // closes without sending the byte.
    char ack = 0;
    const bool answered = wait_for(fd, POLLIN, 5 * kIoTimeoutMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
    ::close(fd);
    if (!answered) return err(std::string("the running instance did not take the launch"));
    return tavro::support::Ok{};
  }
  return err(std::string("the running instance does not listen"));
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path(std::string_view identifier) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative folder is refused: it would depend on each process's working folder, and two
  // instances could then miss each other.
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  return std::filesystem::path(dir) / (std::string(identifier) + ".instance");
}

// Writes the magic, the argument count, each argument with its length in front, then the working
// folder in the same way. One argument "qev" and the folder "/" make 4 + 4 + (4 + 3) + (4 + 1) =
// 20 bytes.
std::string encode_launch(const Launch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

tavro::support::Result<Launch, std::string> decode_launch(std::string_view in) {
  if (in.size() > kMaxLaunchBytes) return err(std::string("launch too large"));
  if (in.substr(0, kMagic.size()) != kMagic) return err(std::string("not a launch"));
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  // The count is limited before resize, so a wrong one cannot ask for a huge allocation.
  if (!get_u32(in, count) || count > kMaxLaunchArgs) return err(std::string("too many arguments"));
  Launch launch;
  launch.args.resize(count);
  for (auto& a : launch.args)
    if (!get_text(in, a)) return err(std::string("truncated launch"));
  if (!get_text(in, launch.cwd) || !in.empty()) return err(std::string("truncated launch"));
  return launch;
}

struct InstanceServer::Thread {
  std::thread thread;
};

InstanceServer::InstanceServer(int lock_fd, int listen_fd, std::filesystem::path path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), path_(std::move(path)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

InstanceServer::~InstanceServer() {
  // The thread must have ended before the descriptors it polls are closed.
  stop();
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  ::close(lock_fd_);  // releases the lock last, after the socket is gone
}

// The callback runs on the server thread, so it must not call stop, which joins that thread.
void InstanceServer::start(std::function<void(Launch)> on_launch) {
  on_launch_ = std::move(on_launch);
  thread_ = std::make_unique<Thread>();
  thread_->thread = std::thread([this] { serve(); });
}

void InstanceServer::stop() {
  if (!thread_) return;
  const char b = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  thread_->thread.join();
  thread_.reset();
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake byte is looked at before a waiting client, so stop wins over connections still
    // queued.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      QEV_WARN(kTarget).msg("a launch from another user was refused");
      ::close(fd);
      continue;
    }
    // Read to the end, bounded in size and in time, so one stuck or flooding
    // client cannot hold the listener.
    std::string bytes;
    bool complete = false;
    char buf[4096];
    // Only an end of stream sets complete. A timeout, a receive error or more than kMaxLaunchBytes
    // leaves it false, and the bytes are refused without being decoded.
    while (bytes.size() <= kMaxLaunchBytes && wait_for(fd, POLLIN, kIoTimeoutMs)) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        complete = got == 0;
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(got));
    }
    auto launch = complete ? decode_launch(bytes) : tavro::support::Result<Launch, std::string>(err(std::string("incomplete launch")));
    if (!launch) {
      QEV_WARN(kTarget).text("error", launch.error()).msg("a later launch was refused");
      ::close(fd);
      continue;
    }
    // Called before the answer is sent, so the byte tells the sender that the callback has
    // returned.
    if (on_launch_) on_launch_(std::move(launch).value());
    const char ack = 1;
    (void)!::send(fd, &ack, 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

tavro::support::Result<InstanceClaim, std::string> InstanceClaim::claim(const std::filesystem::path& socket_path,
                                                                        const Launch& launch) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return err(std::string("the instance socket path is too long"));
  const std::string lock_path = socket_path.string() + ".lock";
  // Close-on-exec matters here: a program started from this one would otherwise inherit the
  // descriptor and could keep the lock after this process ends.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return err(errno_text("open the instance lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return err(errno_text("lock the instance"));
    if (auto handed = hand_over(socket_path, launch); !handed) return err(handed.error());
    return InstanceClaim{};
  }
  // First instance: a socket left by one that crashed is removed.
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(lock_fd);
    return err(errno_text("socket"));
  }
  // bind creates the socket file under the umask, so this keeps it to the owner from the start.
  // The umask belongs to the whole process and is therefore restored at once.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const std::string why = errno_text("listen on the instance socket");
    ::close(fd);
    ::close(lock_fd);
    return err(why);
  }
  InstanceClaim claim;
  // The server now owns both descriptors. Clients can already connect, but they wait in the
  // backlog until start is called.
  claim.server_.reset(new InstanceServer(lock_fd, fd, socket_path));
  return claim;
}

}  // namespace qev::app::surface
