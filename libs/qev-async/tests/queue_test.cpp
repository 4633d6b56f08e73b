// Request queues: strong senders keep the queue open, weak ones do not; the
// receiver drains what was sent before it reads the end; a receiver that
// closes drops what waits, and a reply inside a dropped request tells its
// asker.
#include <gtest/gtest.h>

#include <string>

#include "qev/async/one_shot.hpp"
#include "qev/async/queue.hpp"
#include "support.hpp"

namespace qev::async {
namespace {

namespace asio = boost::asio;

boost::asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.next()) got.push_back(*v);
  co_return got;
}

TEST(RequestQueue, StrongSendersKeepItOpenWeakOnesDoNot) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  WeakSender<int> weak = tx.weak();
  Sender<int> copy = tx;
  EXPECT_TRUE(weak.push(1));
  EXPECT_TRUE(tx.push(2));
  tx.reset();
  EXPECT_TRUE(weak.push(3)) << "a copy is still alive";
  EXPECT_TRUE(weak.upgrade().has_value());
  copy.reset();
  EXPECT_FALSE(weak.push(4)) << "no strong sender is left";
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(test::run_to_end(io, drain(rx)), (std::vector<int>{1, 2, 3}))
      << "drained, then the end";
}

TEST(RequestQueue, AWaitingReceiverWakesForAPushFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto f = asio::co_spawn(io, drain(rx), asio::use_future);
  io.poll();
  std::thread([t = std::move(tx)]() mutable {
    t.push(10);
    t.push(11);
  }).join();  // the last sender leaves with the thread
  io.run();
  EXPECT_EQ(f.get(), (std::vector<int>{10, 11}));
}

TEST(RequestQueue, AClosedReceiverDropsRequestsAndTheirReplies) {
  asio::io_context io;
  struct Request {
    std::string what;
    ReplySender<int> reply;
  };
  auto [tx, rx] = make_queue<Request>();
  auto [reply, answer] = make_reply<int>();
  ASSERT_TRUE(tx.push(Request{"count", std::move(reply)}));
  rx.close();
  EXPECT_EQ(test::run_to_end(io, answer->wait()), std::nullopt)
      << "the asker learns that nobody answers";
  auto [late_reply, late_answer] = make_reply<int>();
  EXPECT_FALSE(tx.push(Request{"late", std::move(late_reply)}));
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(test::run_to_end(io, late_answer->wait()), std::nullopt);
}

}  // namespace
}  // namespace qev::async
