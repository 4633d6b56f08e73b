// One instance per user over a Unix socket: hand-over of a later launch, a
// socket left behind, and bounds on what a client may send.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "qev/app/surface/single_instance.hpp"

namespace qev::app::surface {
namespace {

struct Received {
  // Guards launches: the handler passed to the server's start() fills the list through add(), and
  // the tests read it under the same lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Launch> launches;
  void add(Launch l) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
};

std::filesystem::path socket_path() {
  auto p = instance_socket_path("app.qev.desktop.test");
  // An EXPECT, since ASSERT needs a function that returns void; without a runtime directory the
  // fallback path is used instead of reading an empty optional.
  EXPECT_TRUE(p.has_value()) << "the tests run with XDG_RUNTIME_DIR";
  return p.value_or("/nonexistent");
}

TEST(SingleInstance, ALaterLaunchIsHandedToTheFirst) {
  const auto path = socket_path();
  auto first = InstanceClaim::claim(path, {{"qev"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->first());
  // The server is taken out of the claim so that the test can end it with reset() below while
  // `first` itself is still in scope.
  auto server = first->take_server();
  Received got;
  server->start([&](Launch l) { got.add(std::move(l)); });

  // Covers arguments that are hard to carry: an empty one, and three raw bytes of which the middle
  // one is NUL. The explicit length 3 is needed, or std::string would stop after the first byte.
  const Launch later{{"qev", "qev://room/ABCD", "--background", "", std::string("\xff\x00z", 3)}, "/home/x y"};
  auto second = InstanceClaim::claim(path, later);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->first());
  {
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.launches.size(), 1u) << "handed over before the second launch returns";
    EXPECT_EQ(got.launches[0].args, later.args);
    EXPECT_EQ(got.launches[0].cwd, later.cwd);
  }
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  // With the first gone, the next launch is first again.
  auto next = InstanceClaim::claim(path, {{"qev"}, "/"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->first());
}

TEST(SingleInstance, ASocketLeftBehindIsReplaced) {
  const auto path = socket_path();
  // An ordinary file, so the path is taken but nothing can answer a connection there. The claim
  // must not mistake it for a running first instance.
  std::ofstream(path) << "stale";
  auto claim = InstanceClaim::claim(path, {{"qev"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->first());
}

TEST(SingleInstance, MisbehavingClientsAreDroppedAndTheNextIsHeard) {
  const auto path = socket_path();
  auto claim = InstanceClaim::claim(path, {{"qev"}, "/"});
  ASSERT_TRUE(claim);
  auto server = claim->take_server();
  Received got;
  server->start([&](Launch l) { got.add(std::move(l)); });

  // Plays a client without InstanceClaim, so it can send bytes that a real launch would not. It
  // returns true just when the server answers with one byte; a connection closed without that byte
  // counts as refused.
  auto raw_send = [&](const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; addr was zeroed, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
      // would end the whole test program.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server stopped reading a flood
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    const ssize_t n = ::recv(fd, &ack, 1, 0);
    ::close(fd);
    return n == 1;
  };
  EXPECT_FALSE(raw_send("garbage"));
  EXPECT_FALSE(raw_send(std::string(kMaxLaunchBytes * 4, 'x')));
  Launch many;
  // One argument more than allowed, each a single character, so that the count is tested with
  // small arguments.
  many.args.assign(kMaxLaunchArgs + 1, "a");
  EXPECT_FALSE(raw_send(encode_launch(many)));
  // Sent after three refused messages: the acknowledgement shows that the same server still
  // listens, and the list below holds this launch alone.
  EXPECT_TRUE(raw_send(encode_launch({{"qev", "ok"}, "/"})));
  std::lock_guard lock(got.mutex);
  ASSERT_EQ(got.launches.size(), 1u);
  EXPECT_EQ(got.launches[0].args.back(), "ok");
}

TEST(SingleInstance, DecodingIsStrict) {
  const std::string good = encode_launch({{"qev", "a"}, "/w"});
  EXPECT_TRUE(decode_launch(good));
  // One byte too few and one too many are both refused: the decoder has to use up the message
  // exactly.
  EXPECT_FALSE(decode_launch(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(decode_launch(good + "x"));
  std::string huge_len = good;
  huge_len[8] = '\xff';  // first argument's length far beyond the message
  EXPECT_FALSE(decode_launch(huge_len));
  EXPECT_FALSE(decode_launch(""));
}

}  // namespace
}  // namespace qev::app::surface
