#include "rtc_bridge/rtp.hpp"

#include "media/codec_table.hpp"
#include "media/track_core.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtp/direction.hpp"
#include "rtp/rtp_parameters.hpp"

namespace rtc_bridge {
namespace {

using impl::receives;
using impl::make_direction;
using impl::sends;

// Runs `fn` on the connection's thread; `fallback()` when it did not answer in time.
template <class F, class G>
auto on_owner(const std::shared_ptr<impl::PcCore>& pc, F fn, G fallback) -> decltype(fn()) {
  auto r = impl::run_on_owner<decltype(fn())>(*pc, std::move(fn));
  return r ? std::move(*r) : fallback();
}

// The parameters as they stand now, without a new transaction id.
RtpParameters current_parameters(impl::PcCore& pc, impl::TransceiverState& state) {
  RtpParameters p;
  auto local = pc.description("local-description");
  impl::describe_media(local.get(), state.mid(), p);
  std::lock_guard lock(state.mu);
  if (state.encodings.empty()) state.encodings.push_back(impl::default_encoding(state.send_ssrc));
  p.encodings = state.encodings;
  p.has_degradation_preference = state.has_degradation_preference;
  p.degradation_preference = state.degradation_preference;
  return p;
}

Fallible<tavro::support::Ok> set_parameters_on_owner(impl::PcCore& pc, impl::TransceiverState& state,
                                                     const RtpParameters& parameters) {
  impl::assert_owner(pc);
  if (pc.closed.load()) return fail(impl::closed_error());
  const RtpParameters current = current_parameters(pc, state);
  {
    std::lock_guard lock(state.mu);
    if (state.last_transaction_id.empty())
      return fail(RtcError::make(RtcErrorType::InvalidState,
                                 "Failed to set parameters since getParameters() has never been called on this "
                                 "sender"));
    if (parameters.transaction_id != state.last_transaction_id)
      return fail(RtcError::make(RtcErrorType::InvalidModification,
                                 "Failed to set parameters since the transaction_id doesn't match the "
                                 "last value returned from getParameters()"));
  }
  if (auto refusal = impl::check_parameter_change(current, parameters, state.kind)) return fail(*refusal);
  {
    std::lock_guard lock(state.mu);
    state.encodings = parameters.encodings;
    state.has_degradation_preference = parameters.has_degradation_preference;
    state.degradation_preference = parameters.degradation_preference;
    state.last_transaction_id.clear();
  }
  impl::apply_sender(pc, state);
  return tavro::support::Ok{};
}

}  // namespace

std::shared_ptr<RtpSender> RtpSender::make(std::shared_ptr<impl::PcCore> pc,
                                           std::shared_ptr<impl::TransceiverState> state) {
  return std::shared_ptr<RtpSender>(new RtpSender(std::move(pc), std::move(state)));
}

RtpParameters RtpSender::get_parameters() {
  return on_owner(
      pc_,
      [pc = pc_, state = state_] {
        RtpParameters p = current_parameters(*pc, *state);
        std::lock_guard lock(state->mu);
        p.transaction_id = "tx-" + std::to_string(++state->transaction_counter);
        state->last_transaction_id = p.transaction_id;
        return p;
      },
      [] { return RtpParameters{}; });
}

Fallible<tavro::support::Ok> RtpSender::set_parameters(RtpParameters parameters) {
  return on_owner(
      pc_, [pc = pc_, state = state_, parameters] { return set_parameters_on_owner(*pc, *state, parameters); },
      [] { return Fallible<tavro::support::Ok>(fail(impl::no_answer())); });
}

bool RtpSender::set_track(const std::shared_ptr<MediaStreamTrack>& track) {
  return on_owner(
      pc_,
      [pc = pc_, state = state_, track] {
        if (pc->closed.load()) return false;
        if (track && track->kind() != state->kind) return false;
        {
          std::lock_guard lock(state->mu);
          state->sender_track = track;
          if (track) state->has_sent = true;
        }
        impl::apply_sender(*pc, *state);
        return true;
      },
      [] { return false; });
}

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
  std::lock_guard lock(state_->mu);
  return state_->sender_track;
}

std::unique_ptr<RtpReceiver> RtpReceiver::make_unique(std::shared_ptr<impl::PcCore> pc,
                                                      std::shared_ptr<impl::TransceiverState> state) {
  return std::unique_ptr<RtpReceiver>(new RtpReceiver(std::move(pc), std::move(state)));
}

std::shared_ptr<RtpReceiver> RtpReceiver::make(std::shared_ptr<impl::PcCore> pc,
                                               std::shared_ptr<impl::TransceiverState> state) {
  return std::shared_ptr<RtpReceiver>(new RtpReceiver(std::move(pc), std::move(state)));
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() {
  return pc_->runtime->get_or_create_track(state_->receiver_track);
}

std::vector<std::shared_ptr<MediaStream>> RtpReceiver::streams() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_->mu);
    ids = state_->remote_stream_ids;
  }
  std::vector<std::shared_ptr<MediaStream>> out;
  for (auto& id : ids) out.push_back(std::make_shared<MediaStream>(pc_->runtime, id));
  return out;
}

std::shared_ptr<RtpTransceiver> RtpTransceiver::make(std::shared_ptr<impl::PcCore> pc,
                                                     std::shared_ptr<impl::TransceiverState> state) {
  return std::shared_ptr<RtpTransceiver>(new RtpTransceiver(std::move(pc), std::move(state)));
}

std::string RtpTransceiver::mid() const {
  return on_owner(pc_, [state = state_] { return state->mid(); }, [] { return std::string(); });
}

MediaType RtpTransceiver::media_type() const { return state_->kind; }

RtpTransceiverDirection RtpTransceiver::direction() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped ? RtpTransceiverDirection::Stopped : state_->direction;
}

Fallible<RtpTransceiverDirection> RtpTransceiver::current_direction() const {
  const auto negotiated = on_owner(
      pc_, [pc = pc_, state = state_] { return state->negotiated(*pc); },
      [] { return std::optional<RtpTransceiverDirection>(); });
  if (!negotiated) return fail_text("Bad optional access");
  // The stack negotiates send-and-receive; what flows is what both sides want.
  const auto wanted = direction();
  if (wanted == RtpTransceiverDirection::Stopped) return RtpTransceiverDirection::Stopped;
  bool remote_sends = false;
  {
    std::lock_guard lock(state_->mu);
    remote_sends = state_->remote_sends;
  }
  return make_direction(sends(wanted) && sends(*negotiated),
                        receives(wanted) && receives(*negotiated) && remote_sends);
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() { return RtpSender::make(pc_, state_); }

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() { return RtpReceiver::make(pc_, state_); }

namespace {

Fallible<tavro::support::Ok> codec_preferences_on_owner(impl::PcCore& pc, impl::TransceiverState& state,
                                                        const std::vector<RtpCodecCapability>& codecs) {
  impl::assert_owner(pc);
  if (pc.closed.load()) return fail(impl::closed_error());
  std::vector<RtpCodecCapability> accepted;
  bool any_media_codec = codecs.empty();
  for (const auto& c : codecs) {
    const auto* entry = impl::find_codec(c.name == "opus" ? "OPUS" : c.name);
    const bool helper = c.name == "rtx" || c.name == "red" || c.name == "ulpfec" || c.name == "CN";
    if (helper) continue;  // carried by the stack on its own, or not at all
    bool available = false;
    if (entry && entry->kind == state.kind)
      for (const auto* a : impl::available_codecs(state.kind)) available = available || a == entry;
    if (!available)
      return fail(RtcError::make(RtcErrorType::InvalidModification,
                                 "Invalid codec preferences: Missing codec from codec capabilities."));
    any_media_codec = true;
    accepted.push_back(c);
  }
  if (!any_media_codec)
    return fail(RtcError::make(RtcErrorType::InvalidModification,
                               "Invalid codec preferences: codec list must have a non "
                               "RTX, RED or FEC entry."));
  {
    std::lock_guard lock(state.mu);
    state.codec_preferences = std::move(accepted);
  }
  impl::apply_codec_preferences(pc, state);
  return tavro::support::Ok{};
}

}  // namespace

Fallible<tavro::support::Ok> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) {
  return on_owner(
      pc_, [pc = pc_, state = state_, codecs] { return codec_preferences_on_owner(*pc, *state, codecs); },
      [] { return Fallible<tavro::support::Ok>(fail(impl::no_answer())); });
}

}  // namespace rtc_bridge
