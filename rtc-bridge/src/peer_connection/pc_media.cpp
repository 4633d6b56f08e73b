// Transceivers, tracks and data channels of a peer connection.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "data_channel/channel_core.hpp"
#include "enum_table.hpp"
#include "media/codec_table.hpp"
#include "media/track_core.hpp"
#include "peer_connection/negotiated.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/rtp.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtp/direction.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace impl {
namespace {

// Returns table entries in the caller's order of preference, or all available codecs of the kind
// when no preference is set. Preferences that name an unknown or unavailable codec, and repeats,
// are dropped, so a non-empty list of preferences can still give an empty result. Reads
// `codec_preferences` without locking: the caller holds `state.mu`.
std::vector<const CodecEntry*> preferred_codecs(const TransceiverState& state) {
  const auto available = available_codecs(state.kind);
  if (state.codec_preferences.empty()) return available;
  std::vector<const CodecEntry*> out;
  for (const auto& pref : state.codec_preferences) {
    // The codec table spells this name in capitals, while a preference may carry the lower-case
    // form.
    const auto* entry = find_codec(pref.name == "opus" ? "OPUS" : pref.name);
    if (entry && std::find(available.begin(), available.end(), entry) != available.end() &&
        std::find(out.begin(), out.end(), entry) == out.end())
      out.push_back(entry);
  }
  return out;
}

}  // namespace

// Builds one RTP structure per codec, in order of preference. The caller holds `state.mu`, since
// the preferences, payload map and extension ids are all read here. The caps come back empty when
// no preferred codec is in the remote's map.
CapsPtr transceiver_caps(const TransceiverState& state, const std::string& mid) {
  CapsPtr caps(gst_caps_new_empty());
  for (const auto* codec : preferred_codecs(state)) {
    int payload_type = codec->payload_type;
    if (state.remote_mapped) {
      // After a remote offer only its codecs, at its numbers.
      auto it = std::find_if(state.remote_payload_types.begin(), state.remote_payload_types.end(),
                             [&](const auto& e) { return e.first == codec; });
      // A codec the remote offer did not map is left out altogether. For one it did map, the
      // remote's number replaces the table's: mapped to 109, the codec goes out as 109 whatever
      // `payload_type` the table holds.
      if (it == state.remote_payload_types.end()) continue;
      payload_type = it->second;
    }
    GstStructure* s = rtp_caps_structure(*codec, payload_type);
    // Every stream carries its media id, so a receiver can tell bundled streams apart.
    if (state.mid_extension_id > 0)
      gst_structure_set(s, ("extmap-" + std::to_string(state.mid_extension_id)).c_str(),
                        G_TYPE_STRING, kMidExtensionUri, nullptr);
    // Transport-wide congestion control on every stream, when the remote takes it.
    if (state.twcc_extension_id > 0)
      gst_structure_set(s, ("extmap-" + std::to_string(state.twcc_extension_id)).c_str(),
                        G_TYPE_STRING, kTwccExtensionUri, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN,
                        TRUE, nullptr);
    // The stack writes media-level fields once per codec; the media id goes on the first only.
    if (!mid.empty() && gst_caps_is_empty(caps.get()))
      gst_structure_set(s, "a-mid", G_TYPE_STRING, mid.c_str(), nullptr);
    // The caps take ownership of `s`. Appending also makes them non-empty, which is what keeps the
    // media id off later codecs; a codec skipped above does not use up that first place.
    gst_caps_append_structure(caps.get(), s);
  }
  return caps;
}

// Passes an empty media id, so the caps set here carry none; assign_offer_mids sets them again
// with the planned id before an offer.
void apply_codec_preferences(PcCore&, TransceiverState& state) {
  CapsPtr caps;
  {
    std::lock_guard lock(state.mu);
    caps = transceiver_caps(state, {});
  }
  // Set after the lock is released, because setting a property runs the stack's own code. The
  // stack takes its own reference, and ours goes with `caps`.
  g_object_set(state.gst, "codec-preferences", caps.get(), nullptr);
}

// Numbers the unnamed transceivers after every m-line that either description already has, data
// sections included. With two m-lines in the local description and three in the remote one, the
// next two unnamed transceivers get "3" and "4".
void assign_offer_mids(PcCore& pc) {
  guint existing = 0;
  for (const char* property : {"local-description", "remote-description"}) {
    // The larger count wins: a number below it could already be the index of an m-line on one of
    // the sides.
    if (auto sdp = pc.description(property))
      existing = std::max(existing, gst_sdp_message_medias_len(sdp.get()));
  }
  guint next = existing;
  for (auto& state : pc.transceiver_list()) {
    // A transceiver that already has a media id keeps it, since an id must not change once it was
    // negotiated.
    if (!state->mid().empty()) continue;
    GstWebRTCRTPTransceiverDirection d{};
    g_object_get(state->gst, "direction", &d, nullptr);
    if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE) continue;
    std::lock_guard lock(state->mu);
    if (state->stopped) continue;
    // The number advances only here, after all the skips, so a transceiver passed over leaves no
    // gap between the planned ids and the m-line indices.
    state->planned_mid = std::to_string(next++);
    auto caps = transceiver_caps(*state, state->planned_mid);
    g_object_set(state->gst, "codec-preferences", caps.get(), nullptr);
  }
}

// Works on a parsed copy and renames in two places, the m-line's own `mid` and the session's
// `group` lines, which must agree or the bundle would name a section that does not exist. For a
// data section at index 2 named "application2", the id becomes "2" and "BUNDLE 0 1 application2"
// becomes "BUNDLE 0 1 2". Text that does not parse is returned as it came.
std::string renumber_data_mid(const std::string& text) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK) return text;
  SdpMessagePtr sdp(raw);
  std::string from, to;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp.get()); ++i) {
    // The accessor gives a const pointer into the message; the message belongs to this function,
    // so it may be edited in place.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp.get(), i));
    for (guint j = 0; j < gst_sdp_media_attributes_len(media); ++j) {
      const auto* a = gst_sdp_media_get_attribute(media, j);
      if (!a->key || std::string_view(a->key) != "mid" || !a->value) continue;
      const std::string value = a->value;
      // Only the stack's own generated name ("application<n>") is renumbered.
      if (value.rfind("application", 0) != 0 || value == std::to_string(i)) continue;
      from = value;
      to = std::to_string(i);
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "mid", to.c_str());
      // The message takes over the strings of `replacement`, so they are not freed here. The same
      // holds for the group attribute below.
      gst_sdp_media_replace_attribute(media, j, &replacement);
    }
  }
  // Nothing was renamed, so the caller gets its exact text back and not a new serialization of it.
  if (from.empty()) return text;
  for (guint j = 0; j < gst_sdp_message_attributes_len(sdp.get()); ++j) {
    const auto* a = gst_sdp_message_get_attribute(sdp.get(), j);
    if (!a->key || std::string_view(a->key) != "group" || !a->value) continue;
    std::string value = a->value;
    std::string rebuilt;
    std::size_t start = 0;
    // The bound includes the end of the string so that a value ending in a space still yields its
    // empty last token, which keeps that space in the rebuilt text.
    while (start <= value.size()) {
      auto end = value.find(' ', start);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(start, end - start);
      // Whole tokens are compared, so renaming "application1" leaves an "application12" alone.
      if (token == from) token = to;
      if (!rebuilt.empty()) rebuilt += ' ';
      rebuilt += token;
      start = end + 1;
    }
    GstSDPAttribute replacement;
    gst_sdp_attribute_set(&replacement, "group", rebuilt.c_str());
    gst_sdp_message_replace_attribute(sdp.get(), j, &replacement);
  }
  GCharPtr out(gst_sdp_message_as_text(sdp.get()));
  return out ? std::string(out.get()) : text;
}

// Creates a transceiver of the stack with a send pad of its own.
std::shared_ptr<TransceiverState> new_transceiver(PcCore& pc, MediaType kind) {
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(pc.webrtc), "sink_%u");
  // The media field tells the stack which kind of transceiver to make for the requested pad.
  CapsPtr caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                   kind == MediaType::Audio ? "audio" : "video", nullptr));
  GstPad* pad = gst_element_request_pad(pc.webrtc, templ, nullptr, caps.get());
  if (!pad) return nullptr;
  GstWebRTCRTPTransceiver* t = nullptr;
  g_object_get(pad, "transceiver", &t, nullptr);
  // Without a transceiver the pad is of no use: it is given back to the element first, then our
  // own reference to it is dropped.
  if (!t) {
    gst_element_release_request_pad(pc.webrtc, pad);
    gst_object_unref(pad);
    return nullptr;
  }
  auto state = pc.state_for(t);
  // g_object_get returned a reference of its own. It is dropped only after state_for has taken up
  // the transceiver.
  gst_object_unref(t);
  std::lock_guard lock(state->mu);
  // A set `sink_pad` also marks the transceiver as able to send: add_track_on_owner reuses only
  // those that have one.
  state->sink_pad = pad;  // keeps the request's reference
  state->direction = RtpTransceiverDirection::SendRecv;
  return state;
}

// The send side is worked out from what the state holds, so callers store track, direction and
// encodings first and release `state.mu` before calling, as add_track_on_owner does.
void apply_sender(PcCore& pc, TransceiverState& state) {
  attach_send_media(pc, state);
}

// Tells the SSRC guard how many audio and video sections the remote has and which sources it
// names. Both calls are made even when the count is zero or the list is empty, so each remote
// description replaces what the one before it said.
void note_remote_sections(PcCore& pc, DescriptionReads& reads) {
  const GstSDPMessage* remote = reads.get("remote-description");
  if (!remote) return;
  std::size_t media_sections = 0;
  std::vector<std::uint32_t> announced;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(remote, i);
    const gchar* kind = gst_sdp_media_get_media(media);
    if (!kind || (std::string_view(kind) != "audio" && std::string_view(kind) != "video")) continue;
    ++media_sections;
    // A source usually has several `ssrc` lines, one per attribute, so the same number comes up
    // again and is filtered out below. At most 64 distinct sources are kept.
    for (guint k = 0; const gchar* value = gst_sdp_media_get_attribute_val_n(media, "ssrc", k);
         ++k) {
      char* end = nullptr;
      // Parsing stops at the first character that is not a digit: "1234 cname:a" gives 1234. `end
      // == value` means there was no number at all, and the upper bound matters where unsigned
      // long is wider than the 32 bits of an SSRC.
      const unsigned long ssrc = std::strtoul(value, &end, 10);
      if (end != value && ssrc <= 0xffffffffUL &&
          std::find(announced.begin(), announced.end(), ssrc) == announced.end() &&
          announced.size() < 64)
        announced.push_back(static_cast<std::uint32_t>(ssrc));
    }
  }
  pc.ssrc_guard->set_media_sections(media_sections);
  // A remote that announces its sources names the ones it stopped by leaving them out.
  pc.ssrc_guard->announce(announced);
}

// Collects the payload numbers first and takes `pc.mu` only to merge them, because streaming
// threads use the same lock.
void note_local_payloads(PcCore& pc, DescriptionReads& reads) {
  const GstSDPMessage* local = reads.get("local-description");
  if (!local) return;
  std::map<int, CapsPtr> found;
  for (guint i = 0; i < gst_sdp_message_medias_len(local); ++i) {
    const auto* media = gst_sdp_message_get_media(local, i);
    const std::string_view kind =
        gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if (kind != "audio" && kind != "video") continue;
    for (const auto& [codec, pt] :
         read_media_formats(media, kind == "audio" ? MediaType::Audio : MediaType::Video)
             .payload_types) {
      CapsPtr caps(gst_caps_new_empty());
      gst_caps_append_structure(caps.get(), rtp_caps_structure(*codec, pt));
      // Within one description the first codec seen for a number stays; emplace ignores later
      // ones.
      found.emplace(pt, std::move(caps));
    }
  }
  std::lock_guard lock(pc.mu);
  // Merges and does not replace the map: a number given again gets its newest caps, and numbers
  // from earlier descriptions remain, since the remote may still send them.
  for (auto& [pt, caps] : found) pc.offered_payloads[pt] = std::move(caps);
}

// Acts only while a remote offer awaits its answer. Each audio or video m-line is matched in three
// steps: a transceiver already tied to it, then a free one of the same kind, then a new
// receive-only one.
void adopt_remote_media(PcCore& pc, DescriptionReads& reads) {
  if (reads.signaling() != GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER) return;
  const GstSDPMessage* remote = reads.get("remote-description");
  if (!remote) return;
  // Each transceiver's media id and m-line read once, not once per m-line.
  struct Placed {
    std::shared_ptr<TransceiverState> state;
    std::string mid;
    // G_MAXUINT stands for a transceiver the stack has not placed on an m-line.
    guint mline = G_MAXUINT;
  };
  std::vector<Placed> existing;
  for (auto& state : pc.transceiver_list()) {
    Placed p{state, state->mid()};
    g_object_get(state->gst, "mlineindex", &p.mline, nullptr);
    existing.push_back(std::move(p));
  }
  // Only "audio" and "video" get this far, as the loop below skips other sections, so everything
  // that is not audio is video.
  const auto kind_of = [](const std::string& text) {
    return text == "audio" ? MediaType::Audio : MediaType::Video;
  };
  for (guint i = 0; i < gst_sdp_message_medias_len(remote); ++i) {
    const auto* media = gst_sdp_message_get_media(remote, i);
    const std::string kind_text =
        gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if (kind_text != "audio" && kind_text != "video") continue;
    const gchar* mid_value = gst_sdp_media_get_attribute_val(media, "mid");
    const std::string mid = mid_value ? mid_value : "";
    bool taken = false;
    for (const auto& p : existing) {
      std::lock_guard lock(p.state->mu);
      // Any one of three ties is enough: the same media id, the stack's own m-line index, or a
      // claim made here earlier. An empty media id matches nothing, or unnamed sections would
      // match unnamed transceivers.
      if ((!mid.empty() && p.mid == mid) || p.mline == i ||
          p.state->pending_mline == static_cast<int>(i)) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    // Like the stack itself, an offered m-line goes to the first transceiver
    // of its kind that no description has placed yet (one the answerer added
    // before the offer came); only without one is a receiving one made.
    for (const auto& p : existing) {
      const auto& state = p.state;
      if (state->kind != kind_of(kind_text) || !p.mid.empty()) continue;
      std::lock_guard lock(state->mu);
      // `pending_mline` is read live, unlike the snapshot in `existing`, because this loop sets
      // it. If an offer has two audio sections and one free audio transceiver exists, section 0
      // claims it; section 1 then finds the claim and gets a new transceiver.
      if (p.mline != G_MAXUINT || state->pending_mline >= 0 || state->stopped) continue;
      state->pending_mline = static_cast<int>(i);
      taken = true;
      break;
    }
    if (taken) continue;
    auto state = new_transceiver(pc, kind_of(kind_text));
    // A failure costs only this m-line; the remaining ones are still handled.
    if (!state) continue;
    {
      std::lock_guard lock(state->mu);
      // Replaces the send-and-receive default of new_transceiver, as the application has not asked
      // to send here. A later add_track can reuse this transceiver and widen the direction.
      state->direction = RtpTransceiverDirection::RecvOnly;
      state->pending_mline = static_cast<int>(i);
    }
    // Called outside the block above because it locks the same mutex, which is not recursive.
    apply_codec_preferences(pc, *state);
  }
}

}  // namespace impl

namespace {

using impl::sends;

// Every argument is checked before the stack is asked for a pad, so a rejected call leaves no
// transceiver behind. No track is attached yet, so no send branch is set up here.
Fallible<std::shared_ptr<RtpTransceiver>> add_transceiver_on_owner(
    const std::shared_ptr<impl::PcCore>& core, MediaType kind, const RtpTransceiverInit& init) {
  impl::assert_owner(*core);
  if (core->closed.load()) return fail(impl::closed_error());
  if (kind != MediaType::Audio && kind != MediaType::Video)
    return fail(RtcError::make(RtcErrorType::InvalidParameter, "media type is not audio or video"));
  if (init.send_encodings.size() > 1)
    return fail(RtcError::make(RtcErrorType::UnsupportedOperation, "simulcast is not supported"));
  auto state = impl::new_transceiver(*core, kind);
  if (!state)
    return fail(RtcError::make(RtcErrorType::InternalError, "transceiver could not be created"));
  {
    std::lock_guard lock(state->mu);
    state->direction = init.direction;
    state->stream_ids = init.stream_ids;
    state->encodings = init.send_encodings;
  }
  impl::apply_codec_preferences(*core, *state);
  return RtpTransceiver::make(core, state);
}

// Refuses a track that already has a sender, then reuses a fitting transceiver or makes one,
// stores the track in it and brings up its send side.
Fallible<std::shared_ptr<RtpSender>> add_track_on_owner(
    const std::shared_ptr<impl::PcCore>& core, const std::shared_ptr<MediaStreamTrack>& track,
    const std::vector<std::string>& stream_ids) {
  impl::assert_owner(*core);
  if (core->closed.load()) return fail(impl::closed_error());
  if (!track) return fail(RtcError::make(RtcErrorType::InvalidParameter, "Track is null."));
  // The search for a duplicate covers the whole list before any transceiver is chosen, so a
  // refused call changes nothing.
  for (auto& state : core->transceiver_list()) {
    std::lock_guard lock(state->mu);
    if (state->sender_track == track)
      return fail(RtcError::make(RtcErrorType::InvalidParameter,
                                 "Sender already exists for track " + track->id() + "."));
  }
  // A transceiver of the same kind that never sent and has no track is reused,
  // unless it was negotiated receive-only: the stack cannot change that.
  std::shared_ptr<impl::TransceiverState> chosen;
  for (auto& state : core->transceiver_list()) {
    const auto negotiated = state->negotiated(*core);
    // A transceiver that was not negotiated yet has no value here and stays eligible; any
    // negotiated direction other than send-and-receive rules it out.
    if (negotiated && *negotiated != RtpTransceiverDirection::SendRecv) continue;
    std::lock_guard lock(state->mu);
    // `has_sent` stays set once a track was attached by this function, so a transceiver whose
    // track was taken away later is not reused. `sink_pad` must exist, as media enters the stack
    // through it.
    if (state->kind == track->kind() && !state->sender_track && !state->has_sent &&
        !state->stopped && state->sink_pad) {
      chosen = state;
      break;
    }
  }
  if (chosen)
    g_object_set(chosen->gst, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  if (!chosen) {
    chosen = impl::new_transceiver(*core, track->kind());
    if (!chosen)
      return fail(RtcError::make(RtcErrorType::InternalError, "transceiver could not be created"));
    // Only a new transceiver needs this; a reused one keeps the preferences it already has.
    impl::apply_codec_preferences(*core, *chosen);
  }
  {
    std::lock_guard lock(chosen->mu);
    chosen->sender_track = track;
    chosen->has_sent = true;
    chosen->stream_ids = stream_ids;
    // Adds sending and leaves receiving as it was: receive-only becomes send-and-receive, and
    // inactive becomes send-only.
    if (!sends(chosen->direction))
      chosen->direction = impl::make_direction(true, impl::receives(chosen->direction));
  }
  // Runs after the lock is released and after track and direction are stored, because the send
  // branch is built from them.
  impl::apply_sender(*core, *chosen);
  return RtpSender::make(core, chosen);
}

// Validates everything first, then checks the limits against the channels listed, and only then
// asks the stack for a channel.
Fallible<std::shared_ptr<DataChannel>> create_channel_on_owner(
    const std::shared_ptr<impl::PcCore>& core, const std::string& label,
    const DataChannelInit& init) {
  impl::assert_owner(*core);
  if (core->closed.load()) return fail(impl::closed_error());
  // The stack takes C strings, which end at the first NUL. Cutting here makes the length check
  // below measure what is really passed on; without a NUL, find gives npos and the whole string is
  // kept.
  const std::string clean_label = label.substr(0, label.find('\0'));
  const std::string protocol = init.protocol.substr(0, init.protocol.find('\0'));
  if (clean_label.size() > 65535 || protocol.size() > 65535)
    return fail(RtcError::make(RtcErrorType::InvalidParameter, "label or protocol is too long"));
  if (init.has_max_retransmit_time && init.has_max_retransmits)
    return fail(RtcError::make(RtcErrorType::InvalidParameter,
                               "maxRetransmits and maxPacketLifeTime are mutually exclusive."));
  if ((init.has_max_retransmits && init.max_retransmits < 0) ||
      (init.has_max_retransmit_time && init.max_retransmit_time < 0))
    return fail(
        RtcError::make(RtcErrorType::InvalidRange, "retransmission limits must not be negative"));
  // The id counts only for a negotiated channel, where 0 to 1023 is accepted. Otherwise the stack
  // picks the id and `init.id` is ignored.
  if (init.negotiated && (init.id < 0 || init.id >= impl::kSctpStreams))
    return fail(RtcError::make(RtcErrorType::InvalidRange, "data channel id out of range"));
  // The cast turns a negative value into a large one, so a single comparison covers both ends of
  // the range 0 to 3.
  if (init.has_priority && static_cast<std::uint32_t>(init.priority) > 3)
    return fail(
        RtcError::make(RtcErrorType::InvalidParameter, "data channel priority out of range"));
  // Pruned first, so that entries already closed and released take no part in the count or the id
  // check.
  core->prune_channels();
  // Counts only our own channels that are not closed, against a limit of 1024 / 2 = 512. Channels
  // the remote opened have a separate limit in on_data_channel.
  const auto own = std::count_if(core->channels.begin(), core->channels.end(), [](const auto& c) {
    return !c->remote_opened && c->current_state() != DataChannelState::Closed;
  });
  if (static_cast<std::size_t>(own) >= impl::kMaxOwnChannels)
    return fail(
        RtcError::make(RtcErrorType::ResourceExhausted, "too many data channels open at once"));
  if (init.negotiated) {
    for (auto& channel : core->channels) {
      gint id = -1;
      g_object_get(channel->channel, "id", &id, nullptr);
      // Every listed channel counts here, including the remote's and closed ones not yet released.
      // A channel still without an id reads -1 and cannot match, since `init.id` was checked to be
      // at least 0.
      if (id == init.id)
        return fail(
            RtcError::make(RtcErrorType::ResourceExhausted, "data channel id is already in use"));
    }
  }

  GstStructure* options =
      gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN,
                        init.ordered ? TRUE : FALSE, "protocol", G_TYPE_STRING, protocol.c_str(),
                        "negotiated", G_TYPE_BOOLEAN, init.negotiated ? TRUE : FALSE, nullptr);
  // Optional fields are added only when the caller set them; for the others the stack's defaults
  // apply.
  if (init.negotiated) gst_structure_set(options, "id", G_TYPE_INT, init.id, nullptr);
  if (init.has_max_retransmits)
    gst_structure_set(options, "max-retransmits", G_TYPE_INT, init.max_retransmits, nullptr);
  if (init.has_max_retransmit_time)
    gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, init.max_retransmit_time,
                      nullptr);
  if (init.has_priority)
    gst_structure_set(options, "priority", GST_TYPE_WEBRTC_PRIORITY_TYPE,
                      impl::to_gst(init.priority), nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(core->webrtc, "create-data-channel", clean_label.c_str(), options,
                        &channel);
  // The options stay ours after the signal, so they are freed before the null check, which covers
  // success and failure alike.
  gst_structure_free(options);
  if (!channel)
    return fail(RtcError::make(RtcErrorType::OperationErrorWithData,
                               "the data channel could not be created"));
  auto channel_core = std::make_shared<impl::ChannelCore>(channel, core->signaling,
                                                          core->receive_gate, core->webrtc);
  // Drops the reference the signal returned. ChannelCore has to hold its own, as on_data_channel
  // also passes it a channel without giving a reference away.
  gst_object_unref(channel);
  channel_core->attach(channel_core);
  // The connection's list keeps the channel alive until it closes, even if the application drops
  // the returned object at once.
  core->channels.push_back(channel_core);
  return DataChannel::wrap(core->runtime, channel_core);
}

}  // namespace

// The lambda copies the core and the arguments, because after a timeout this call returns and its
// references may no longer be valid. The same applies to the two calls below.
Fallible<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver(
    MediaType kind, const RtpTransceiverInit& init) {
  auto r = impl::run_on_owner<Fallible<std::shared_ptr<RtpTransceiver>>>(
      *core_, [core = core_, kind, init] { return add_transceiver_on_owner(core, kind, init); });
  // There are two layers of failure: an empty `r` means the connection's thread gave no answer in
  // time, while an error inside it comes from the operation itself.
  return r ? std::move(*r) : fail(impl::no_answer());
}

Fallible<std::shared_ptr<RtpSender>> PeerConnection::add_track(
    const std::shared_ptr<MediaStreamTrack>& track, const std::vector<std::string>& stream_ids) {
  auto r = impl::run_on_owner<Fallible<std::shared_ptr<RtpSender>>>(
      *core_,
      [core = core_, track, stream_ids] { return add_track_on_owner(core, track, stream_ids); });
  return r ? std::move(*r) : fail(impl::no_answer());
}

Fallible<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelInit& init) {
  auto r = impl::run_on_owner<Fallible<std::shared_ptr<DataChannel>>>(
      *core_, [core = core_, label, init] { return create_channel_on_owner(core, label, init); });
  return r ? std::move(*r) : fail(impl::no_answer());
}

// Lists the transceivers on the connection's thread. An empty result can mean there are none or
// that the thread did not answer in time; the caller cannot tell the two apart.
std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() {
  auto r = impl::run_on_owner<std::vector<std::shared_ptr<RtpTransceiver>>>(*core_, [core = core_] {
    std::vector<std::shared_ptr<RtpTransceiver>> out;
    for (auto& state : core->transceiver_list()) out.push_back(RtpTransceiver::make(core, state));
    return out;
  });
  return r ? std::move(*r) : std::vector<std::shared_ptr<RtpTransceiver>>{};
}

}  // namespace rtc_bridge
