// Debug forms of the error and failure enumerations, compact and alternate.
#include "qev/forms/error_forms.hpp"

#include <gtest/gtest.h>

namespace qev::forms {
namespace {

// An enumerator that carries a payload prints it in parentheses, and this nests; one without a
// payload prints its bare name.
TEST(ErrorForms, CompactForms) {
  const CallEnd relay{CallEnd::Kind::CallFatal,
                      {Failure::Kind::ForcedRelayInvalid, core::TurnConfigError::UrlMissing}};
  EXPECT_EQ(debug_text(relay), "CallFatal(ForcedRelayInvalid(UrlMissing))");
  // A default CallEnd has the kind Left, and its failure member is not printed for that kind.
  EXPECT_EQ(debug_text(CallEnd{}), "Left");
  EXPECT_EQ(debug_text(Failure{Failure::Kind::SignalingRefused}), "SignalingRefused");
  EXPECT_EQ(debug_text(PeerFailure::ProtocolViolation), "ProtocolViolation");
  EXPECT_EQ(debug_text(PeerFailure::SdpSignatureInvalid), "SdpSignatureInvalid");
  EXPECT_EQ(debug_text(FeatureArea::File), "File");
  EXPECT_EQ(debug_text(ShareAnnotationKind::Annotation), "Annotation");
  EXPECT_EQ(debug_text(core::TurnConfigError::CredentialMissing), "CredentialMissing");
  EXPECT_EQ(debug_text(core::RoomMemoryError::UnknownPeerFields), "UnknownPeerFields");
  EXPECT_EQ(debug_text(rtc::ChannelKind::Control), "Control");
  EXPECT_EQ(debug_text(rtc::ChannelProblem::NotOpened), "NotOpened");

  // Covers the shapes an RtcError can print here: a bare name, a quoted and escaped text, named
  // fields in braces, and a text wrapped in EngineDetail.
  const std::pair<rtc::RtcError, std::string_view> rtc_errors[] = {
      {rtc::RtcError::closed(), "Closed"},
      {rtc::RtcError::invalid_state("no \"offer\""), R"(InvalidState("no \"offer\""))"},
      {rtc::RtcError::channel(rtc::ChannelKind::File, rtc::ChannelProblem::AlreadyOpen),
       "Channel { channel: File, problem: AlreadyOpen }"},
      {rtc::RtcError::engine("pipeline stopped"), R"(Engine(EngineDetail("pipeline stopped")))"},
      {rtc::RtcError::codec_not_in_capabilities(), "CodecNotInCapabilities"},
  };
  for (const auto& [error, text] : rtc_errors) {
    EXPECT_EQ(debug_text(error), text);
    EXPECT_EQ(debug_text(error), error.debug());  // the library's own compact form agrees
  }
}

TEST(ErrorForms, AlternateFormsIndentEachLevelByFourSpaces) {
  // A payload moves to its own line with a comma after it, even when it is the only one. No line
  // break follows the last parenthesis.
  EXPECT_EQ(debug_text(CallEnd{CallEnd::Kind::CallFatal, {Failure::Kind::RoomFull}}, true),
            "CallFatal(\n    RoomFull,\n)");
  const CallEnd relay{CallEnd::Kind::CallFatal,
                      {Failure::Kind::ForcedRelayInvalid, core::TurnConfigError::UrlScheme}};
  // Two levels of nesting put the innermost name at eight spaces, and the closing parentheses step
  // back by four.
  EXPECT_EQ(debug_text(relay, true),
            "CallFatal(\n    ForcedRelayInvalid(\n        UrlScheme,\n    ),\n)");
  // Named fields get a line each and keep the braces form.
  EXPECT_EQ(
      debug_text(rtc::RtcError::channel(rtc::ChannelKind::Ctl, rtc::ChannelProblem::NotOpened),
                 true),
      "Channel {\n    channel: Ctl,\n    problem: NotOpened,\n}");
  // The text sits two levels deep because EngineDetail counts as a level of its own.
  EXPECT_EQ(debug_text(rtc::RtcError::engine("a b"), true),
            "Engine(\n    EngineDetail(\n        \"a b\",\n    ),\n)");
  // A line break inside the text stays escaped, so it cannot disturb the indentation around it.
  EXPECT_EQ(debug_text(rtc::RtcError::invalid_argument("a\nb"), true),
            "InvalidArgument(\n    \"a\\nb\",\n)");
  // With no payload there is nothing to indent, so both forms are the same.
  EXPECT_EQ(debug_text(CallEnd{}, true), "Left");
}

}  // namespace
}  // namespace qev::forms
