// The outbox's limit and join-frame rules, and the classes of server notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outbox.hpp"

namespace qev::signal::impl {
namespace {

// Renders the queue in sending order, with join frames marked by a "J:" prefix, so one vector
// comparison checks kind, text and position together.
std::vector<std::string> texts(const Outbox& o) {
  std::vector<std::string> out;
  for (const auto& e : o.entries()) out.push_back((e.is_join ? "J:" : "") + e.text);
  return out;
}

// Pushes the numbers of the half-open range [from, to) as text and sums what each push reports as
// dropped.
std::uint64_t push_many(Outbox& o, int from, int to) {
  std::uint64_t dropped = 0;
  for (int i = from; i < to; ++i) dropped += o.push(std::to_string(i));
  return dropped;
}

TEST(Outbox, OverflowKeepsTheJoinFrameAndTheNewestFrames) {
  Outbox o;
  EXPECT_EQ(o.push_join_front("join"), 0u);
  // The join takes one of the 200 places, leaving 199 for 250 numbers: 250 - 199 = 51 drops, which
  // are "0" to "50".
  EXPECT_EQ(push_many(o, 0, 250), 51u);
  ASSERT_EQ(o.size(), Outbox::kLimit);
  EXPECT_EQ(texts(o).front(), "J:join");
  EXPECT_EQ(o.entries()[1].text, "51");
  EXPECT_EQ(o.entries().back().text, "249");
}

TEST(Outbox, OverflowWithoutJoinDropsTheOldest) {
  Outbox o;
  EXPECT_EQ(push_many(o, 0, 200), 0u);  // 200 fit, the 201st drops
  EXPECT_EQ(push_many(o, 200, 201), 1u);
  EXPECT_EQ(o.front().text, "1");
}

TEST(Outbox, FrameInFlightIsNeverDropped) {
  Outbox o;
  push_many(o, 0, 200);
  o.set_in_flight(true);
  // "0" is being written and stays at the front, so the three drops take the entries behind it:
  // "1", "2" and "3".
  EXPECT_EQ(push_many(o, 200, 203), 3u);
  EXPECT_EQ(o.entries()[0].text, "0");
  EXPECT_EQ(o.entries()[1].text, "4");
}

TEST(Outbox, NewSocketSendsExactlyOneJoinFirst) {
  Outbox o;
  o.push_join_front("j1");
  o.push("a");
  // Nothing is in flight yet, so j2 replaces j1 instead of joining it in the queue.
  o.push_join_back("j2");
  o.push("b");
  o.set_in_flight(true);
  // Removes the queued j2 and clears the in-flight mark; "a", which was marked, stays queued
  // behind the new join.
  o.push_join_front("j3");
  EXPECT_FALSE(o.in_flight());
  EXPECT_EQ(texts(o), (std::vector<std::string>{"J:j3", "a", "b"}));
}

TEST(Outbox, NewParticipantKeepsTheJoinBeingWritten) {
  Outbox o;
  o.push_join_front("j1");
  o.push("a");
  o.set_in_flight(true);
  // j1 is in flight and must stay, so two joins coexist here; j3 then replaces only the waiting
  // j2.
  o.push_join_back("j2");
  EXPECT_EQ(texts(o), (std::vector<std::string>{"J:j1", "a", "J:j2"}));
  o.push_join_back("j3");
  EXPECT_EQ(texts(o), (std::vector<std::string>{"J:j1", "a", "J:j3"}));
  o.pop_front();
  EXPECT_FALSE(o.in_flight());
  o.push_join_back("j4");
  EXPECT_EQ(texts(o), (std::vector<std::string>{"a", "J:j4"}));
}

TEST(ServerNotice, ClassifiedByExactPrefix) {
  struct Row {
    std::string_view text;
    ServerNotice want;
  };
  // The rows vary one thing at a time: trailing text still matches, while a different case or a
  // missing last letter does not.
  const Row rows[] = {
      {"Room is full", ServerNotice::RoomFull},
      {"Room is full (5 of 5)", ServerNotice::RoomFull},
      {"room is full", ServerNotice::Other},
      {"Room is ful", ServerNotice::Other},
      {"Invalid JSON message: expected value", ServerNotice::InvalidJson},
      {"Participant is already connected", ServerNotice::Rejected},
      {"Signaling capacity reached", ServerNotice::Rejected},
      {"", ServerNotice::Other},
      {"Something else", ServerNotice::Other},
  };
  for (const auto& r : rows) EXPECT_EQ(classify_notice(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace qev::signal::impl
