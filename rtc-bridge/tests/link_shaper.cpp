#include "link_shaper.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <vector>

namespace rtc_bridge::test {
namespace {

using Clock = std::chrono::steady_clock;

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A packet socket on one interface of the calling thread's namespace, seeing every frame.
int packet_socket(const char* interface) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = at.sll_ifindex;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  const int on = 1;
  if (at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A veth leaves UDP checksums to "hardware" that a frame copied through a
// packet socket never meets; IPv4 lets a datagram go without one.
void clear_udp_checksum(std::vector<char>& frame) {
  auto* b = reinterpret_cast<unsigned char*>(frame.data());
  if (frame.size() < 34 || b[12] != 0x08 || b[13] != 0x00 || b[23] != 17) return;
  const std::size_t udp = 14 + 4 * static_cast<std::size_t>(b[14] & 0x0f);
  if (frame.size() < udp + 8) return;
  b[udp + 6] = b[udp + 7] = 0;
}

// The RTP payload type of an IPv4 UDP frame (SRTP leaves the header clear);
// -1 for anything else (STUN, DTLS, RTCP).
int rtp_payload_type(const std::vector<char>& frame) {
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  if (frame.size() < 34 || b[12] != 0x08 || b[13] != 0x00 || b[23] != 17) return -1;
  const std::size_t rtp = 14 + 4 * static_cast<std::size_t>(b[14] & 0x0f) + 8;
  if (frame.size() < rtp + 12 || (b[rtp] & 0xc0) != 0x80) return -1;
  const int type = b[rtp + 1] & 0x7f;
  return type >= 64 && type <= 95 ? -1 : type;  // 72-76 with the marker bit: RTCP
}

// When the kernel took a frame in (its receive time stamp), on the steady
// clock: a shaping thread that was not scheduled for a while then reads a
// backlog, which must not count as the link's queue. `now` when none.
Clock::time_point arrival_of(msghdr& message, Clock::time_point now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const auto ago = std::chrono::seconds(real.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
    if (ago < Clock::duration::zero() || ago > std::chrono::seconds(1)) return now;
    return now - std::chrono::duration_cast<Clock::duration>(ago);
  }
  return now;
}

}  // namespace

struct ShapedLink::Direction {
  struct Frame {
    std::vector<char> bytes;
    Clock::time_point due;
  };
  std::deque<Frame> queue;
  Clock::time_point free_at{};  // when the link has sent what it holds
};

ShapedLink::ShapedLink(std::string near_address, std::string far_address, int audio_payload_type)
    : near_address_(std::move(near_address)),
      far_address_(std::move(far_address)),
      audio_payload_type_(audio_payload_type) {
  tag_ = std::to_string(getpid());
  far_ns_ = "qev-far-" + tag_;
  mid_ns_ = "qev-mid-" + tag_;
}

// Namespaces of an earlier run that was killed before it could remove them
// (their process is gone) are removed first.
static void remove_stale_namespaces() {
  DIR* dir = opendir("/run/netns");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string prefix : {"qev-far-", "qev-mid-"}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const auto pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        sh("ip netns del " + name);
    }
  }
  closedir(dir);
}

bool ShapedLink::up(std::string& why) {
  remove_stale_namespaces();
  if (!sh("ip netns add " + far_ns_)) {
    why = "cannot make a network namespace";
    return false;
  }
  made_ = true;
  const std::string near = "qevn" + tag_, far = "qevf" + tag_, mid_near = "qevmn" + tag_,
                    mid_far = "qevmf" + tag_;
  // Interface names stay within 15 characters for any process id.
  const bool ok =
      sh("ip netns add " + mid_ns_) &&
      sh("ip link add " + near + " type veth peer name " + mid_near + " netns " + mid_ns_) &&
      sh("ip link add " + far + " netns " + far_ns_ + " type veth peer name " + mid_far +
         " netns " + mid_ns_) &&
      sh("ip addr add " + near_address_ + "/24 dev " + near) && sh("ip link set " + near + " up") &&
      sh("ip -n " + far_ns_ + " addr add " + far_address_ + "/24 dev " + far) &&
      sh("ip -n " + far_ns_ + " link set " + far + " up") &&
      sh("ip -n " + far_ns_ + " link set lo up") &&
      sh("ip -n " + mid_ns_ + " link set " + mid_near + " up") &&
      sh("ip -n " + mid_ns_ + " link set " + mid_far + " up");
  if (!ok) {
    why = "cannot make the veth pairs";
    return false;
  }
  // The bridge's thread lives in the middle namespace; its sockets are made there.
  std::promise<bool> opened;
  auto ready = opened.get_future();
  thread_ = std::thread([this, mid_near, mid_far, &opened] {
    const int ns = open(("/run/netns/" + mid_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    if (in) {
      sockets_[0] = packet_socket(mid_near.c_str());
      sockets_[1] = packet_socket(mid_far.c_str());
    }
    const bool ok = in && sockets_[0] >= 0 && sockets_[1] >= 0;
    opened.set_value(ok);
    if (ok) run();
  });
  if (!ready.get()) {
    why = "cannot open packet sockets in the middle namespace";
    return false;
  }
  return true;
}

ShapedLink::~ShapedLink() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
  if (made_) {
    sh("ip netns del " + far_ns_);
    sh("ip netns del " + mid_ns_);
  }
}

void ShapedLink::shape(std::int64_t bps, std::chrono::milliseconds delay,
                       std::chrono::milliseconds queue) {
  std::lock_guard lock(mu_);
  bps_ = bps;
  delay_ = delay;
  queue_ = queue;
}

std::pair<LinkFigures, LinkFigures> ShapedLink::take_figures() {
  std::lock_guard lock(mu_);
  auto out = std::make_pair(figures_[0], figures_[1]);
  figures_[0] = figures_[1] = {};
  return out;
}

void ShapedLink::run() {
  Direction directions[2];
  std::vector<char> buffer(65536);
  while (!stop_.load()) {
    auto now = Clock::now();
    // Deliver what is due, each direction to the other socket.
    Clock::time_point next = now + std::chrono::milliseconds(20);
    for (int d = 0; d < 2; ++d) {
      auto& q = directions[d].queue;
      while (!q.empty() && q.front().due <= now) {
        send(sockets_[1 - d], q.front().bytes.data(), q.front().bytes.size(), 0);
        q.pop_front();
      }
      if (!q.empty()) next = std::min(next, q.front().due);
    }
    pollfd fds[2] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait, 0)));
    for (int d = 0; d < 2; ++d) {
      if (!(fds[d].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_ll from{};
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sockets_[d], &message, 0);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what this bridge itself sent
        now = arrival_of(message, Clock::now());
        std::lock_guard lock(mu_);
        auto& dir = directions[d];
        const auto start = std::max(now, dir.free_at);
        if (start - now > queue_) {
          ++figures_[d].dropped;
          continue;
        }
        // Ethernet preamble and gaps are not counted: the rate is of frames.
        dir.free_at = start + std::chrono::microseconds(n * 8 * 1'000'000 / bps_);
        const auto due = dir.free_at + delay_;
        figures_[d].frames += 1;
        figures_[d].bytes += static_cast<std::uint64_t>(n);
        figures_[d].worst_wait =
            std::max(figures_[d].worst_wait,
                     std::chrono::duration_cast<std::chrono::microseconds>(due - now));
        std::vector<char> frame(buffer.data(), buffer.data() + n);
        clear_udp_checksum(frame);
        if (rtp_payload_type(frame) == audio_payload_type_)
          figures_[d].worst_audio_wait =
              std::max(figures_[d].worst_audio_wait,
                       std::chrono::duration_cast<std::chrono::microseconds>(due - now));
        dir.queue.push_back({std::move(frame), due});
      }
    }
  }
}

}  // namespace rtc_bridge::test
