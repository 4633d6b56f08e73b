/*
 * Checks two text forms in which errors arrive from the bridge: a fixed-width hex header followed
 * by a message for general errors, and a length-prefixed line followed by a description for SDP
 * parse errors. Decoding and classifying are first called one after the other, then through
 * native_error_of_text, which also accepts text that has no valid header. The negotiation guards
 * at the end need no connection, because they depend only on the signaling state and, for remote
 * descriptions, the SDP kind.
 */
#include "qev/rtc_native/native_error.hpp"

#include <gtest/gtest.h>

namespace qev::rtc::native {
namespace {

using rtc_bridge::RtcErrorDetail;
using rtc_bridge::RtcErrorType;

TEST(DecodeNativeError, Layout) {
  // The header is 22 hex digits: 8 for the type, 8 for the detail, 2 for the SCTP flag and 4 for
  // the cause code. Here the type reads 6, InvalidState, the other fields are zero, and what
  // follows the header, "closed", is the message.
  auto e = decode_native_error("00000006000000000000" "00closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, RtcErrorType::InvalidState);
  EXPECT_EQ(e->detail, RtcErrorDetail::None);
  EXPECT_FALSE(e->has_sctp_cause_code);
  EXPECT_EQ(e->sctp_cause_code, 0);
  EXPECT_EQ(e->message, "closed");
  EXPECT_EQ(classify_native_error(*e).kind, NativeErrorKind::InvalidState);

  struct Case {
    std::string_view name;
    std::string text;
    RtcErrorType type;
    RtcErrorDetail detail;
    bool sctp;
    std::uint16_t cause;
  };
  // Out-of-range type and detail numbers become None without failing the decode, and hex digits
  // may be in either case. The cause is kept even when the flag is not set: abCD with flag 00
  // gives 0xabcd, and flag 02 reads as false beside 0x1ff. Callers must therefore look at
  // has_sctp_cause_code before using the number.
  const Case cases[] = {
      {"type 12 reads as 0", "0000000C00000000000000", RtcErrorType::None, RtcErrorDetail::None, false, 0},
      {"detail 8 reads as 0", "0000000a00000008000000", RtcErrorType::InternalError, RtcErrorDetail::None, false, 0},
      {"detail 7 kept", "0000000a0000000700abCD", RtcErrorType::InternalError, RtcErrorDetail::HardwareEncoderError,
       false, 0xabcd},
      {"SCTP flag 01", "00000001000000000101ff", RtcErrorType::UnsupportedOperation, RtcErrorDetail::None, true, 0x1ff},
      {"SCTP flag 02", "00000001000000000201ff", RtcErrorType::UnsupportedOperation, RtcErrorDetail::None, false, 0x1ff},
  };
  for (const Case& c : cases) {
    auto d = decode_native_error(c.text);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->type, c.type) << c.name;
    EXPECT_EQ(d->detail, c.detail) << c.name;
    EXPECT_EQ(d->has_sctp_cause_code, c.sctp) << c.name;
    EXPECT_EQ(d->sctp_cause_code, c.cause) << c.name;
    // Each text ends right after its 22 digits, so a header without a message is still a valid
    // error.
    EXPECT_EQ(d->message, "") << c.name;
    EXPECT_EQ(classify_native_error(*d).kind, NativeErrorKind::Internal) << c.name;
  }
}

TEST(DecodeNativeError, OutsideTheLayoutIsInternalWithTheWholeText) {
  // The first text has 21 digits, one short of a header. The second is long enough but has a g
  // among its four cause digits.
  for (std::string text : {std::string("000000060000000000000"), std::string("0000000600000000000g00msg"),
                           std::string("failed to initialize pc")}) {
    EXPECT_FALSE(decode_native_error(text)) << text;
    const auto n = native_error_of_text(text);
    EXPECT_EQ(n.kind, NativeErrorKind::Internal) << text;
    EXPECT_EQ(n.message, text);
  }
  // What the bridge writes decodes back.
  auto round = native_error_of_text(rtc_bridge::rtc_error_text(
      rtc_bridge::RtcError::make(RtcErrorType::InvalidState, "the connection is closed")));
  EXPECT_EQ(round.kind, NativeErrorKind::InvalidState);
  EXPECT_EQ(round.message, "the connection is closed");
}

TEST(DecodeSdpParseError, LineAndDescription) {
  // The first 8 hex digits give the length of the offending line: 4 covers "a=x" and its newline,
  // and the rest is the description.
  auto e = decode_sdp_parse_error("00000004a=x\nbad line");
  EXPECT_EQ(e.line, "a=x\n");
  EXPECT_EQ(e.description, "bad line");
  e = decode_sdp_parse_error("00000000all of it");
  EXPECT_EQ(e.line, "");
  EXPECT_EQ(e.description, "all of it");
  e = decode_sdp_parse_error(rtc_bridge::sdp_parse_error_text("m=audio", "unknown media"));
  EXPECT_EQ(e.line, "m=audio");
  EXPECT_EQ(e.description, "unknown media");
  // A length beyond the text never reads past it.
  e = decode_sdp_parse_error("000000ffab");
  // The prefix asks for 0xff, 255 characters, but two remain, so the line is cut to those two.
  EXPECT_EQ(e.line, "ab");
}

}  // namespace
}  // namespace qev::rtc::native

#include "negotiation_guards.hpp"

namespace qev::rtc::native {
namespace {

// Rows: states; columns: offer, answer, remote offer, remote answer, rollback.
TEST(NegotiationGuards, StateTable) {
  using S = SignalingState;
  struct Row {
    S state;
    bool offer, answer, remote_offer, remote_answer, rollback;
  };
  // True means the guard returns no error and the step may go on. Closed passes three of the
  // guards, so they do not replace a separate check for a closed connection.
  const Row rows[] = {
      {S::Stable, true, false, true, false, false},
      {S::HaveLocalOffer, true, false, false, true, true},
      {S::HaveLocalPrAnswer, false, false, false, false, true},
      {S::HaveRemoteOffer, false, true, true, false, true},
      {S::HaveRemotePrAnswer, false, false, true, false, true},
      {S::Closed, true, false, true, false, true},
  };
  for (const Row& r : rows) {
    const auto name = text(r.state);
    EXPECT_EQ(!impl::offer_guard(r.state), r.offer) << name;
    EXPECT_EQ(!impl::answer_guard(r.state), r.answer) << name;
    EXPECT_EQ(!impl::remote_description_guard(SdpKind::Offer, r.state), r.remote_offer) << name;
    EXPECT_EQ(!impl::remote_description_guard(SdpKind::Answer, r.state), r.remote_answer) << name;
    EXPECT_EQ(!impl::rollback_guard(r.state), r.rollback) << name;
  }
  // The arrow needs a guard that returned an error, so these checks use only combinations marked
  // false in the table.
  EXPECT_EQ(impl::offer_guard(S::HaveRemoteOffer)->display(),
            "invalid state: an offer is made in the stable state or over the pending local offer");
  EXPECT_EQ(impl::answer_guard(S::Stable)->display(), "invalid state: there is no remote offer to answer");
  EXPECT_EQ(impl::remote_description_guard(SdpKind::Answer, S::Stable)->display(),
            "invalid state: an answer needs a pending local offer");
  EXPECT_EQ(impl::remote_description_guard(SdpKind::Offer, S::HaveLocalOffer)->display(),
            "invalid state: an offer cannot be applied over a pending local offer; roll back first");
  EXPECT_EQ(impl::rollback_guard(S::Stable)->display(), "invalid state: there is nothing to roll back");
}

}  // namespace
}  // namespace qev::rtc::native
