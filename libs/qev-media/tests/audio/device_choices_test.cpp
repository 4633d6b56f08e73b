/*
 * Checks how endpoint snapshots become what a user can pick: a snapshot is reduced to a DeviceList
 * with an optional recommendation, and that list becomes rows headed by the system default. Other
 * tests cover mapping the audio module's device names back to listed ids, turning switch failures
 * into errors and diagnostic events, and reducing microphone policy to a yes or no. They work on
 * literal values; FixedService takes the place of an endpoint service where one is needed.
 */
#include <gtest/gtest.h>

#include "qev/log/capture.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::media {
namespace {

using core::DeviceError;
using core::DeviceErrorKind;

// The flag marks Bluetooth endpoints and the two trailing ids are the snapshot's defaults. One
// default is the headset and the other is not, so playback and capture can be told apart by which
// one they recommend.
EndpointSnapshot headset_and_builtin() {
  return {{{"bt", "Headset", true}, {"int", "Built-in", false}}, "bt", "int"};
}

TEST(DeviceList, RecommendationPerDirection) {
  EXPECT_EQ(device_list_from(headset_and_builtin(), false).recommended, "int");
  EXPECT_EQ(device_list_from(headset_and_builtin(), true).recommended, "bt");

  // With Bluetooth devices alone, capture recommends nothing although both defaults are listed,
  // and the system default's row falls back to the "Aktuell" label.
  const EndpointSnapshot only_bt{{{"bt1", "A", true}, {"bt2", "B", true}}, "bt1", "bt2"};
  const auto capture = device_list_from(only_bt, false);
  EXPECT_FALSE(capture.recommended);
  EXPECT_EQ(audio_device_choices(capture, false).front(),
            (DeviceEntry{"qev.audioInput.systemDefault", "Systemstandard (Aktuell)"}));

  // Neither default is among the endpoints, so playback has nothing to recommend.
  const EndpointSnapshot unlisted{{{"a", "A", false}}, "x", "y"};
  EXPECT_FALSE(device_list_from(unlisted, true).recommended);
  // Capture falls back to the first non-Bluetooth device.
  EXPECT_EQ(device_list_from(unlisted, false).recommended, "a");
  EXPECT_EQ(device_list_from(unlisted, false).devices, (std::vector<DeviceEntry>{{"a", "A"}}));
}

TEST(DeviceList, ChoicesPutSystemDefaultFirst) {
  const auto list = device_list_from(headset_and_builtin(), true);
  const auto choices = audio_device_choices(list, true);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0], (DeviceEntry{"qev.audio.systemDefault", "Systemstandard (Headset)"}));
  EXPECT_EQ(choices[1], (DeviceEntry{"bt", "Headset"}));
  EXPECT_EQ(choices[2], (DeviceEntry{"int", "Built-in"}));
  // The system default's row is there even with no devices, and a recommended id that is not
  // listed gets the same label as no recommendation.
  EXPECT_EQ(audio_device_choices(DeviceList{}, true).size(), 1u);
  EXPECT_EQ(audio_device_choices(DeviceList{{}, "gone"}, true)[0].name, "Systemstandard (Aktuell)");
}

// Several null sinks all say "Null Output": the server's name tells them
// apart, in the rows and in the system default's row.
TEST(DeviceList, EndpointsOfOneDescriptionAreToldApart) {
  const EndpointSnapshot sinks{{{"anna_out", "Null Output", false},
                                {"hdmi", "HDMI", false},
                                {"ben_out", "Null Output", false}},
                               std::nullopt,
                               "ben_out"};
  const auto choices = audio_device_choices(device_list_from(sinks, true), true);
  // Only names that occur more than once get the id appended: HDMI stays bare. The first row uses
  // the already extended name, so it matches the row of ben_out.
  EXPECT_EQ(choices, (std::vector<DeviceEntry>{
                         {"qev.audio.systemDefault", "Systemstandard (Null Output (ben_out))"},
                         {"anna_out", "Null Output (anna_out)"},
                         {"hdmi", "HDMI"},
                         {"ben_out", "Null Output (ben_out)"}}));
}

TEST(DeviceList, ModuleMatchingByIdAndByName) {
  const DeviceList list{{{"a", "Mic"}, {"b", "Mic"}, {"c", "Other"}, {"c", "Dup"}}, std::nullopt};
  // The answer has one slot per input id, in input order. An id the list holds twice, like "c", is
  // ambiguous and yields an empty string, as do empty and unknown ids.
  EXPECT_EQ(match_adm_devices({"a", "", "c", "zz", "b"}, list),
            (std::vector<std::string>{"a", "", "", "", "b"}));

  // Devices of one name are paired by their rank among equals: "b" is the second "Mic" of the
  // list, so it takes the second "Mic" of the module, index 2. With a single "Mic" in the module,
  // "b" finds no partner.
  EXPECT_EQ(find_device_index({"Mic", "Other", "Mic"}, list, "b", false), 2);
  EXPECT_EQ(find_device_index({"Mic", "Other", "Mic"}, list, "a", false), 0);
  EXPECT_FALSE(find_device_index({"Mic", "Other"}, list, "b", false));
  // With the last argument true the first module entry is no candidate, but it still counts in the
  // index returned: "Mic" is found at 1, and a lone "Mic" is not found.
  EXPECT_EQ(find_device_index({"Default", "Mic"}, list, "a", true), 1);
  EXPECT_FALSE(find_device_index({"Mic"}, list, "a", true));
  EXPECT_FALSE(find_device_index({"Mic"}, list, "nope", false));
}

TEST(SwitchFailure, ErrorsAndDiagnosticsSteps) {
  using K = AudioSwitchFailure::Kind;
  using O = OldDeviceOutcome::Kind;
  struct Case {
    AudioSwitchFailure failure;
    DeviceError error;
    const char* state;  // null: no step recorded
  };
  // A failed step with the old device restored reads as Busy; otherwise the text names the step
  // and what became of the old device. Cancelled, NoTarget and DirectoryUnavailable give an error
  // but record no step.
  const Case cases[] = {
      {{K::FailedSet, {O::Restored}}, {DeviceErrorKind::Busy, {}}, "failed_set"},
      {{K::FailedSet, {O::NotNeeded}},
       DeviceError::backend("switch failed at Set, old device: NotNeeded"), "failed_set"},
      {{K::FailedInit, {O::Failed, SwitchStep::Stop}},
       DeviceError::backend("switch failed at Init, old device: Failed(Stop)"), "failed_init"},
      {{K::FailedStart, {O::Failed, SwitchStep::Start}},
       DeviceError::backend("switch failed at Start, old device: Failed(Start)"), "failed_start"},
      {{K::FailedStop, {O::Restored}}, {DeviceErrorKind::Busy, {}}, "failed_stop"},
      {{K::NotListed, {}}, {DeviceErrorKind::NotFound, {}}, "not_listed"},
      {{K::DirectoryUnavailable, {}}, DeviceError::backend("MMDevice directory unavailable"),
       nullptr},
      {{K::Cancelled, {}}, DeviceError::backend("cancelled"), nullptr},
      {{K::NoTarget, {}}, {DeviceErrorKind::NotFound, {}}, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture per case, opened before the call, so that events of earlier cases are not
    // counted.
    log::Capture cap;
    EXPECT_EQ(audio_switch_error_text(c.failure), c.error) << c.error.text();
    const auto events = cap.events_for("qev_diagnostics");
    if (!c.state) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "audio switch step");
    EXPECT_EQ(events[0].value("area"), "audio");
    EXPECT_EQ(events[0].value("event"), "switch");
    EXPECT_EQ(events[0].value("state"), c.state);
  }
  EXPECT_EQ((OldDeviceOutcome{O::Failed, SwitchStep::Init}).code(), 2);
  EXPECT_EQ((OldDeviceOutcome{O::Restored}).code(), 5);
}

TEST(MicrophoneConsent, PolicyReduction) {
  struct Case {
    MicrophonePolicy p;
    bool allows;
  };
  // The number outranks the three strings: 2 refuses despite three "Allow", 1 allows despite three
  // "Deny", and 0 leaves the decision to the strings. There one "Deny" in any letter case is
  // enough, while "Deny " with a trailing blank, an empty string or an unknown word refuses
  // nothing.
  const Case cases[] = {
      {{"Allow", "Allow", "Allow", 2u}, false},
      {{"Deny", "Deny", "Deny", 1u}, true},
      {{std::nullopt, "Deny", std::nullopt, 0u}, false},
      {{std::nullopt, "DENY", std::nullopt, std::nullopt}, false},
      {{std::nullopt, "Deny ", std::nullopt, std::nullopt}, true},
      {{std::nullopt, std::nullopt, "Deny", std::nullopt}, false},
      {{"", "Allow", "other", std::nullopt}, true},
      {{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.allows(), c.allows);
  EXPECT_TRUE(microphone_consent_from_registry());
}

// Always fails to list and answers with the policy set by the test; the read counter shows whether
// the policy was consulted at all.
class FixedService final : public AudioEndpointService {
 public:
  MicrophonePolicy policy;
  int policy_reads = 0;
  tavro::support::Result<EndpointSnapshot, DeviceError> list_endpoints(bool) override {
    return tavro::support::err(DeviceError::backend("down"));
  }
  MicrophonePolicy microphone_policy() override {
    ++policy_reads;
    return policy;
  }
  void set_listener(EndpointListener) override {}
  void clear_listener() override {}
};

TEST(MicrophoneConsent, ServiceConsentAndListErrors) {
  FixedService s;
  s.policy.policy = 2;
  // With true, consent is given without reading the policy, even though the policy set above would
  // refuse.
  EXPECT_TRUE(microphone_consent(s, true).ok());
  EXPECT_EQ(s.policy_reads, 0);
  const auto denied = microphone_consent(s, false);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, DeviceErrorKind::PermissionDenied);
  s.policy.policy = 1;
  EXPECT_TRUE(microphone_consent(s, false).ok());

  const auto listed = list_audio_endpoints(s, true);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), DeviceError::backend("down"));
}

TEST(DeviceList, BluetoothBusNames) {
  EXPECT_TRUE(bluetooth_bus("BtHenum"));
  EXPECT_TRUE(bluetooth_bus("bluetooth"));
  // "BtHenum" begins with these letters too, so a bare prefix is not enough to count as Bluetooth.
  EXPECT_FALSE(bluetooth_bus("bt"));
  EXPECT_FALSE(bluetooth_bus("usb"));
}

}  // namespace
}  // namespace qev::media
