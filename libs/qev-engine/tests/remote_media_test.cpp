// Remote media in a whole call: the audio a participant sends reaches the
// sink the other's call service gave its session for that participant.
#include <mutex>

#include "room_fixture.hpp"

namespace qev::engine::testing {
namespace {

class CountingAudio final : public rtc::RemoteAudioSink {
 public:
  void on_audio(rtc::AudioFrame) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

// One sink per participant, made when the session first asks for it.
class CallAudio final : public RemoteAudioSinks {
 public:
  std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view id) override {
    std::lock_guard lock(mu);
    auto& sink = sinks[std::string(id)];
    if (!sink) sink = std::make_shared<CountingAudio>();
    return sink;
  }
  int frames_of(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sinks.find(id);
    return it == sinks.end() ? 0 : it->second->frames.load();
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CountingAudio>> sinks;
};

TEST(RemoteMedia, AParticipantsAudioReachesTheSinkGivenForIt) {
  Room room;
  auto audio = std::make_shared<CallAudio>();
  Member a = room.join("Ada", [&](SessionConfig& c) { c.remote_audio_sinks = audio; });
  Member b = room.join("Bo");
  ASSERT_TRUE(connects(a, {b.id()}));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (audio->frames_of(b.id()) < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(audio->frames_of(b.id()), 10);
  std::lock_guard lock(audio->mu);
  EXPECT_EQ(audio->sinks.size(), 1u);  // asked for nobody else
}

}  // namespace
}  // namespace qev::engine::testing
