// Offer and answer: guards on the signaling state before each request, then
// the request through the bridge, waited for without blocking a thread.
#include <boost/asio/this_coro.hpp>

#include "negotiation_guards.hpp"
#include "one_shot.hpp"
#include "peer.hpp"
#include "qev/rtc_native/native_error.hpp"

namespace qev::rtc::native::impl {
namespace {

using tavro::support::err;

// What a create request answers: the description, or the stack's error.
struct SdpOutcome {
  // Null exactly when the request failed: on_sdp fills this and leaves the error default,
  // on_sdp_error does the reverse, so create_and_apply tests the description alone.
  std::unique_ptr<rtc_bridge::SessionDescription> description;
  rtc_bridge::RtcError error;
};
using SdpShot = OneShot<SdpOutcome>;
using DoneShot = OneShot<rtc_bridge::RtcError>;

// Takes ownership of the context. It is destroyed on return, and the drop in its destructor does
// nothing because the shot was completed first.
void on_sdp(std::unique_ptr<rtc_bridge::PeerContext> c, std::unique_ptr<rtc_bridge::SessionDescription> d) {
  RequestContext<SdpOutcome>::of(c)->complete(SdpOutcome{std::move(d), {}});
}
void on_sdp_error(std::unique_ptr<rtc_bridge::PeerContext> c, rtc_bridge::RtcError e) {
  // A failure must carry a real error: with a null description and an ok error, the caller would
  // convert an ok value into its reported failure.
  if (e.ok()) e = rtc_bridge::RtcError::make(rtc_bridge::RtcErrorType::InternalError, "no description");
  RequestContext<SdpOutcome>::of(c)->complete(SdpOutcome{nullptr, std::move(e)});
}
// Completion for requests that return only a status: local and remote descriptions and ICE
// candidates. An ok error here means success.
void on_done(std::unique_ptr<rtc_bridge::PeerContext> c, rtc_bridge::RtcError e) {
  RequestContext<rtc_bridge::RtcError>::of(c)->complete(std::move(e));
}

RtcError converted(const rtc_bridge::RtcError& e) { return RtcError::from_native(classify_native_error(e)); }

// Used for offers only; answers go out with default options.
rtc_bridge::RtcOfferAnswerOptions offer_options(bool ice_restart) {
  rtc_bridge::RtcOfferAnswerOptions o;
  o.offer_to_receive_video = 1;
  o.offer_to_receive_audio = 1;
  o.ice_restart = ice_restart;
  return o;
}

// Applies a description locally; an error, or nothing when applied.
boost::asio::awaitable<std::optional<RtcError>> apply_local(PeerShared& s,
                                                            std::unique_ptr<rtc_bridge::SessionDescription> d,
                                                            std::string_view dropped_text) {
  // The caller must hold the shared record across this wait, since s is only a reference, and
  // dropped_text must outlive it too, which the callers meet with string literals.
  auto shot = std::make_shared<DoneShot>();
  s.native->set_local_description(std::move(d), std::make_unique<RequestContext<rtc_bridge::RtcError>>(shot), on_done);
  auto done = co_await shot->wait();
  // No value means the bridge destroyed the context unanswered or the wait was cancelled. That is
  // a different case from a completed request whose error is not ok.
  if (!done) co_return RtcError::engine(dropped_text);
  if (!done->ok()) co_return converted(*done);
  co_return std::nullopt;
}

}  // namespace

// Runs two bridge requests in sequence, create and then apply locally, and returns the SDP text
// only when both succeeded. The state guards are the callers' job: create_offer and create_answer
// check before they come here.
RtcTask<std::string> NativeRtcPeer::create_and_apply(bool offer, bool ice_restart) {
  auto keep = s_;  // the handle may go while this waits
  auto shot = std::make_shared<SdpShot>();
  auto context = std::make_unique<RequestContext<SdpOutcome>>(shot);
  // Both callbacks share one shot, so whichever the bridge calls ends the wait below.
  if (offer) keep->native->create_offer(offer_options(ice_restart), std::move(context), on_sdp, on_sdp_error);
  else keep->native->create_answer(rtc_bridge::RtcOfferAnswerOptions{}, std::move(context), on_sdp, on_sdp_error);
  auto created = co_await shot->wait();
  if (!created) co_return err(RtcError::engine(offer ? "create_offer cancelled" : "create_answer cancelled"));
  if (!created->description) co_return err(converted(created->error));
  // The text is taken before the description is moved into apply_local; afterwards the pointer is
  // null.
  std::string text = created->description->stringify();
  if (auto failed = co_await apply_local(*keep, std::move(created->description), "set_local_description cancelled"))
    co_return err(std::move(*failed));
  co_return text;
}

RtcTask<RtcSessionDescription> NativeRtcPeer::create_offer(bool ice_restart) {
  // Checked ahead of the guard because offer_guard lets Closed pass; a closed peer therefore
  // answers with the closed error and never reaches the bridge.
  if (s_->closed.load()) co_return err(RtcError::closed());
  // The stack keeps its ICE credentials on a new offer: the peer link rebuilds instead.
  if (ice_restart) co_return err(RtcError::invalid_state("restarting ICE in place is not supported; rebuild the connection"));
  if (auto refused = offer_guard(signaling_state())) co_return err(std::move(*refused));
  auto text = co_await create_and_apply(true, ice_restart);
  if (!text) co_return err(std::move(text).error());
  co_return RtcSessionDescription{std::move(*text), SdpKind::Offer};
}

// Valid only while a remote offer is pending, so set_remote_description with an offer has to come
// first.
RtcTask<RtcSessionDescription> NativeRtcPeer::create_answer() {
  if (s_->closed.load()) co_return err(RtcError::closed());
  if (auto refused = answer_guard(signaling_state())) co_return err(std::move(*refused));
  // Held for after_answer, which runs after the wait, when the handle and its s_ may be gone.
  auto keep = s_;
  auto text = co_await create_and_apply(false, false);
  if (!text) co_return err(std::move(text).error());
  // Reached only once the answer is applied locally; the exchange is then complete and
  // transceivers can be marked as negotiated.
  after_answer(*keep);
  co_return RtcSessionDescription{std::move(*text), SdpKind::Answer};
}

RtcTask<void> NativeRtcPeer::set_remote_description(RtcSessionDescription description) {
  if (s_->closed.load()) co_return err(RtcError::closed());
  if (auto refused = remote_description_guard(description.kind, signaling_state()))
    co_return err(std::move(*refused));
  // Parsed before any request is made, so unreadable SDP fails without touching the connection's
  // state.
  auto parsed = rtc_bridge::create_session_description(
      description.kind == SdpKind::Offer ? rtc_bridge::SdpType::Offer : rtc_bridge::SdpType::Answer, description.sdp);
  if (!parsed) co_return err(RtcError::bad_description());

  auto keep = s_;
  auto shot = std::make_shared<DoneShot>();
  keep->native->set_remote_description(std::move(*parsed),
                                       std::make_unique<RequestContext<rtc_bridge::RtcError>>(shot), on_done);
  auto done = co_await shot->wait();
  if (!done)
    co_return err(RtcError::from_native({NativeErrorKind::Internal, "set_remote_description cancelled"}));
  if (!done->ok()) co_return err(converted(*done));
  // Set only after the stack accepted the description, because add_ice_candidate uses this flag to
  // decide whether candidates may be passed on.
  keep->has_remote_description.store(true);
  sync_transceivers(*keep);
  // A remote answer completes our own offer. A remote offer is only half an exchange, and its
  // after_answer call comes from create_answer.
  if (description.kind == SdpKind::Answer) after_answer(*keep);
  co_return tavro::support::Ok{};
}

// Withdraws a pending offer by applying a description of type Rollback through the same local path
// as offers and answers.
RtcTask<void> NativeRtcPeer::rollback() {
  if (s_->closed.load()) co_return err(RtcError::closed());
  if (auto refused = rollback_guard(signaling_state())) co_return err(std::move(*refused));
  // The bridge cannot read an empty text (its parser refuses a zero-length
  // buffer), so the rollback carries the smallest body it reads.
  auto description = rtc_bridge::create_session_description(rtc_bridge::SdpType::Rollback, "v=0\r\n");
  if (!description) co_return err(RtcError::bad_description());
  auto keep = s_;
  if (auto failed = co_await apply_local(*keep, std::move(*description), "rollback cancelled"))
    co_return err(std::move(*failed));
  // Recomputed, not just cleared. Rolling back the very first remote offer leaves no current
  // remote description, so the flag becomes false and candidates are refused again; during a later
  // renegotiation the earlier description remains and the flag stays true.
  keep->has_remote_description.store(keep->native->current_remote_description() != nullptr);
  // The stack may hold fewer transceivers after the rollback, and this call trims our list to
  // match.
  sync_transceivers(*keep);
  co_return tavro::support::Ok{};
}

// Candidates are not queued here: one that comes before the remote description is refused, and the
// caller has to offer it again later.
RtcTask<void> NativeRtcPeer::add_ice_candidate(RtcIceCandidate candidate) {
  if (s_->closed.load()) co_return err(RtcError::closed());
  if (!s_->has_remote_description.load()) co_return err(RtcError::bad_candidate("there is no remote description yet"));
  // A missing mid is passed as empty text, which leaves the line index to name the media section.
  auto parsed = rtc_bridge::create_ice_candidate(candidate.sdp_mid.value_or(""), candidate.sdp_mline_index,
                                                 candidate.candidate);
  if (!parsed) co_return err(RtcError::bad_candidate("the candidate line is not usable"));
  auto keep = s_;
  auto shot = std::make_shared<DoneShot>();
  keep->native->add_ice_candidate(*parsed, std::make_unique<RequestContext<rtc_bridge::RtcError>>(shot), on_done);
  auto done = co_await shot->wait();
  // A dropped request, a cancelled wait and a refusal by the stack all give this same error.
  if (!done || !done->ok()) co_return err(RtcError::bad_candidate("the engine refused the candidate"));
  co_return tavro::support::Ok{};
}

}  // namespace qev::rtc::native::impl
