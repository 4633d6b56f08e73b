// What the stored audio choices mean against the devices on offer.
#include <gtest/gtest.h>

#include "qev/app/devices/audio_selection.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {
namespace {

using media::kAudioInputSystemDefault;
using media::kAudioOutputSystemDefault;

TEST(AudioSelection, ResolvesAgainstTheOfferedIds) {
  const std::vector<std::string> ids{std::string(kAudioInputSystemDefault), "usb-mic", "hdmi"};
  struct Case {
    std::string choice;
    AudioResolution want;
  };
  const Case cases[] = {
      {"usb-mic", {"usb-mic", false}},
      {std::string(kAudioInputSystemDefault), {std::string(kAudioInputSystemDefault), false}},
      {"gone-headset", {std::string(kAudioInputSystemDefault), true}},
      {"", {std::string(kAudioInputSystemDefault), true}},
      // The sentinel is compared byte for byte; the other direction's is not it.
      {std::string(kAudioOutputSystemDefault), {std::string(kAudioInputSystemDefault), true}},
      {"USB-MIC", {std::string(kAudioInputSystemDefault), true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_audio_selection(c.choice, kAudioInputSystemDefault, ids), c.want) << c.choice;
  // The stored sentinel stands even when nothing is listed.
  EXPECT_FALSE(
      resolve_audio_selection(kAudioOutputSystemDefault, kAudioOutputSystemDefault, {}).fell_back);
}

TEST(AudioSelection, RecordingInputDevice) {
  EXPECT_EQ(resolve_audio_input(kAudioInputSystemDefault).device, std::nullopt);
  EXPECT_EQ(resolve_audio_input("").device, std::optional<std::string>(""));
  EXPECT_EQ(resolve_audio_input("usb-mic").device, std::optional<std::string>("usb-mic"));
}

TEST(AudioFallback, PatchesOnlyMissingChoicesThatDidNotComeBack) {
  const std::vector<std::string> in{std::string(kAudioInputSystemDefault), "mic-a"};
  const std::vector<std::string> out{std::string(kAudioOutputSystemDefault), "spk-a"};
  forms::DevicesSnapshot shown;
  // Unplugged headset, speaker still there: only the microphone falls back.
  auto p = audio_route_fallback_patch("headset", "spk-a", in, out, shown);
  EXPECT_EQ(p.audio_in, std::optional<std::string>(kAudioInputSystemDefault));
  EXPECT_EQ(p.audio_out, std::nullopt);
  // Both missing: one patch with both keys.
  p = audio_route_fallback_patch("headset", "usb-spk", in, out, shown);
  EXPECT_EQ(p.audio_in, std::optional<std::string>(kAudioInputSystemDefault));
  EXPECT_EQ(p.audio_out, std::optional<std::string>(kAudioOutputSystemDefault));
  // Sentinels are never patched, whatever the list holds.
  EXPECT_TRUE(
      audio_route_fallback_patch(kAudioInputSystemDefault, kAudioOutputSystemDefault, {}, {}, shown)
          .empty());
  // The headset came back after this listing: the shown list keeps it.
  shown.audio_in = {{"headset", "Headset", true}};
  EXPECT_TRUE(audio_route_fallback_patch("headset", "spk-a", in, out, shown).empty());
  // An unavailable entry does not count as back.
  shown.audio_in = {{"headset", "Headset", false}};
  EXPECT_FALSE(audio_route_fallback_patch("headset", "spk-a", in, out, shown).empty());
}

}  // namespace
}  // namespace qev::app::devices
