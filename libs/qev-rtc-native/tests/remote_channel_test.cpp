// A peer that announces a data channel in-band (the protocol never does):
// the backend closes it and reports nothing.
#include <gtest/gtest.h>

#include "loopback.hpp"
#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/factory.hpp"
#include "rtc_bridge/peer_connection.hpp"

namespace qev::rtc::native::test {
namespace {

// Carries one promise through the stack's callbacks. A promise can be set once, so a request must
// end in exactly one of the two callbacks.
struct Waiter : rtc_bridge::PeerContext {
  std::promise<std::string> sdp;  // the description text, or "" on a failure
  // Takes ownership of the context, so the Waiter is gone when the callback returns; the future
  // held by await() keeps the value alive. The cast is valid because the requests here pass a
  // Waiter as their context.
  static void on_sdp(std::unique_ptr<rtc_bridge::PeerContext> c, std::unique_ptr<rtc_bridge::SessionDescription> d) {
    static_cast<Waiter*>(c.get())->sdp.set_value(d->stringify());
  }
  static void on_error(std::unique_ptr<rtc_bridge::PeerContext> c, rtc_bridge::RtcError e) {
    // Also the completion of requests that yield no description: success arrives as an ok error
    // and becomes "ok", which no failure can produce.
    static_cast<Waiter*>(c.get())->sdp.set_value(e.ok() ? "ok" : "");
  }
};

template <class Start>
std::string await(Start start) {
  // The future has to be taken before the Waiter is moved into the request, since the callback may
  // destroy it at any time afterwards. A time-out of 15 s gives "", the same as a failure.
  auto w = std::make_unique<Waiter>();
  auto f = w->sdp.get_future();
  start(std::move(w));
  return f.wait_for(15s) == std::future_status::ready ? f.get() : "";
}

struct CandidateSink : rtc_bridge::PeerConnectionObserver {
  std::function<void(std::shared_ptr<rtc_bridge::IceCandidate>)> fn;
  // Calling an empty std::function throws, so fn has to be set before the observer is handed to a
  // connection.
  void on_ice_candidate(std::shared_ptr<rtc_bridge::IceCandidate> c) override { fn(std::move(c)); }
};

struct StateLog : rtc_bridge::DataChannelObserver {
  explicit StateLog(std::shared_ptr<EventLog> l) : log(std::move(l)) {}
  void on_state_change(rtc_bridge::DataChannelState s) override {
    // The cast carries the number over, so both enums must number their states alike. Ctl is just
    // a label for this log; the wait at the end looks for the same one.
    log->add(ChannelStateChanged{ChannelKind::Ctl, static_cast<DataChannelState>(s)});
  }
  std::shared_ptr<EventLog> log;
};

TEST(RemoteChannel, AnnouncedChannelIsClosedWithoutAnEvent) {
  Loopback pair;
  auto raw_factory = rtc_bridge::PeerConnectionFactory::create_for_tests({{"127.0.0.1"}, nullptr});
  std::mutex mu;
  std::condition_variable gathered;
  std::vector<RtcIceCandidate> raw_candidates;
  auto sink = std::make_unique<CandidateSink>();
  sink->fn = [&](std::shared_ptr<rtc_bridge::IceCandidate> c) {
    // Candidates may arrive on a thread of the stack while the test thread waits on the list,
    // hence the lock and the notification.
    std::lock_guard lock(mu);
    raw_candidates.push_back({c->candidate(), c->sdp_mid(), static_cast<std::uint16_t>(c->sdp_mline_index())});
    gathered.notify_all();
  };
  auto raw = *raw_factory->create_peer_connection({}, std::move(sink));
  rtc_bridge::DataChannelInit in_band;  // not negotiated: announced to the remote
  // Created before the offer, so that the offer contains the data section the channel needs.
  auto chat = *raw->create_data_channel("chat", in_band);
  auto chat_log = std::make_shared<EventLog>();
  chat->register_observer(std::make_unique<StateLog>(chat_log));

  const std::string offer = await([&](auto w) { raw->create_offer({}, std::move(w), Waiter::on_sdp, Waiter::on_error); });
  ASSERT_FALSE(offer.empty());
  ASSERT_EQ(await([&](auto w) {
              raw->set_local_description(rtc_bridge::create_session_description(rtc_bridge::SdpType::Offer, offer).value(),
                                         std::move(w), Waiter::on_error);
            }),
            "ok");
  auto& b = *pair.b;
  ASSERT_TRUE(pair.run(b.set_remote_description({offer, SdpKind::Offer})).ok());
  auto answer = pair.run(b.create_answer());
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(await([&](auto w) {
              raw->set_remote_description(
                  rtc_bridge::create_session_description(rtc_bridge::SdpType::Answer, answer->sdp).value(), std::move(w),
                  Waiter::on_error);
            }),
            "ok");
  // Candidates both ways.
  for (auto& c : all_of<LocalCandidate>(pair.b_log->events())) {
    auto candidate = rtc_bridge::create_ice_candidate(c.candidate.sdp_mid.value_or(""), c.candidate.sdp_mline_index,
                                                      c.candidate.candidate);
    ASSERT_TRUE(candidate.ok());
    await([&](auto w) { raw->add_ice_candidate(*candidate, std::move(w), Waiter::on_error); });
  }
  // The loop above handled the candidates already logged; this passes on those that come later.
  // Nothing waits for the result here, so the event callback does not block on the other
  // connection.
  pair.b_log->on_event = [&](const RtcPeerEvent& e) {
    if (auto* c = std::get_if<LocalCandidate>(&e)) {
      auto candidate = rtc_bridge::create_ice_candidate(c->candidate.sdp_mid.value_or(""),
                                                        c->candidate.sdp_mline_index, c->candidate.candidate);
      if (candidate.ok()) raw->add_ice_candidate(*candidate, std::make_unique<Waiter>(), Waiter::on_error);
    }
  };
  std::vector<RtcIceCandidate> to_b;
  {
    std::unique_lock lock(mu);
    // One candidate is enough to go on. The list is copied under the lock and used after its
    // release, so adding candidates does not hold up the callback.
    ASSERT_TRUE(gathered.wait_for(lock, 15s, [&] { return !raw_candidates.empty(); }));
    to_b = raw_candidates;
  }
  for (auto& c : to_b) ASSERT_TRUE(pair.run(b.add_ice_candidate(c)).ok());

  // The announcing side sees its channel closed by the backend.
  ASSERT_TRUE(chat_log->wait_for([](const auto& events) {
    return has_channel_state(events, ChannelKind::Ctl, DataChannelState::Closed);
  }));
  // Looked at after the other side has seen the close, when the backend has already dealt with the
  // announcement.
  for (const auto& e : pair.b_log->events()) {
    EXPECT_FALSE(std::holds_alternative<ChannelStateChanged>(e));
    EXPECT_FALSE(std::holds_alternative<ChannelMessage>(e));
  }
  // The handler refers to raw, which is destroyed before pair, so it is removed first.
  pair.b_log->on_event = nullptr;
  raw->close();
}

}  // namespace
}  // namespace qev::rtc::native::test
