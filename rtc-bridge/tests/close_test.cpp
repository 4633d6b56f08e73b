// Closing and destroying connections whose transport never came up: no
// candidates at all, or a DTLS handshake that cannot finish. Media is already
// flowing into the connection, so a send branch's thread waits inside the
// transport for keys. A watchdog ends the program if any step hangs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

// Ends the test program when it is not dismissed in time: a hang fails CI
// at once instead of stalling it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not return within %llds\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class Stuck { NoCandidates, DtlsHandshake };

class CloseBeforeConnected : public ::testing::TestWithParam<Stuck> {};

TEST_P(CloseBeforeConnected, NeverHangs) {
  auto pair = std::make_unique<LoopbackPair>();
  auto source = new_video_track_source(320, 240, false);
  auto sender = pair->a->add_track(pair->factory->create_video_track("camera", source), {"qev"});
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(pair->b->add_track(pair->factory->create_video_track("camera", source), {"qev"}).ok());
  DataChannelInit control;
  control.negotiated = true;
  control.id = 0;
  for (auto* pc : {pair->a.get(), pair->b.get()}) ASSERT_TRUE(pc->create_data_channel("ctl", control).ok());
  LoopbackPair::Edits edits;
  if (GetParam() == Stuck::NoCandidates) {
    edits.trickle = false;
  } else {
    // Both sides take the client role: ICE connects, DTLS never completes.
    edits.answer_to_a = [](std::string sdp) {
      for (auto at = sdp.find("a=setup:active"); at != std::string::npos; at = sdp.find("a=setup:active", at))
        sdp.replace(at, 14, "a=setup:passive");
      return sdp;
    };
  }
  ASSERT_TRUE(pair->negotiate(edits)) << pair->last_error;
  PatternProducer pattern(source);
  pattern.start();
  if (GetParam() == Stuck::DtlsHandshake) {
    auto& events = *pair->a_events;
    ASSERT_TRUE(events.monitor.wait_for([&] {
      return std::any_of(events.ice.begin(), events.ice.end(), [](IceConnectionState s) {
        return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
      });
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames reach the blocked transport
  EXPECT_NE(pair->a->peer_connection_state(), PeerConnectionState::Connected);
  {
    Watchdog watchdog(std::chrono::seconds(30), "closing a connection that never connected");
    // A send branch replaced meanwhile does not wait for its thread either.
    EXPECT_TRUE((*sender)->set_track(pair->factory->create_video_track("screen", source)));
    pair->a->close();
    pair->a.reset();
    pair->b.reset();  // destroyed without close
  }
  pattern.stop();
}

INSTANTIATE_TEST_SUITE_P(Close, CloseBeforeConnected, ::testing::Values(Stuck::NoCandidates, Stuck::DtlsHandshake),
                         [](const auto& info) {
                           return info.param == Stuck::NoCandidates ? std::string("NoCandidates")
                                                                    : std::string("DtlsHandshake");
                         });

}  // namespace
}  // namespace rtc_bridge::test
