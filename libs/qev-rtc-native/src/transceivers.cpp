// Transceivers of one connection: adding them, listing them, and the tracks,
// codec preferences and encodings of their senders.
#include <algorithm>
#include <cctype>

#include "factory_state.hpp"
#include "peer.hpp"
#include "qev/rtc_native/native_error.hpp"

namespace qev::rtc::native::impl {
namespace {

using tavro::support::err;

RtcError converted(const rtc_bridge::BridgeFailure& failure) {
  return RtcError::from_native(native_error_of_text(failure.message));
}

rtc_bridge::MediaType native_kind(MediaKind kind) {
  return kind == MediaKind::Audio ? rtc_bridge::MediaType::Audio : rtc_bridge::MediaType::Video;
}

// The two enums are matched by number, so their first four values have to stay in the same order;
// 4 and above turn into Inactive.
TransceiverDirection direction_of(rtc_bridge::RtpTransceiverDirection d) {
  const auto v = static_cast<std::uint32_t>(d);
  return v <= 3 ? static_cast<TransceiverDirection>(v) : TransceiverDirection::Inactive;  // stopped shows as inactive
}

// A copy of one entry's fields, taken under connection_mu, so that callers can talk to the stack
// without holding that lock. The shared pointer keeps the transceiver alive meanwhile;
// `negotiated` is the state at the time of the copy.
struct Found {
  std::shared_ptr<rtc_bridge::RtpTransceiver> native;
  MediaKind kind;
  bool negotiated;
};

// The lock is released on return, so a caller can go on to put_on_sender, which takes
// connection_mu again.
RtcResult<Found> lookup(PeerShared& peer, TransceiverHandle handle) {
  std::lock_guard lock(peer.connection_mu);
  for (const auto& e : peer.transceivers)
    if (e.handle == handle) return Found{e.native, e.kind, e.negotiated};
  return err(RtcError::unknown_transceiver());
}

// This backend's track of this connection's factory, of the transceiver's kind.
RtcResult<std::shared_ptr<NativeLocalTrack>> own_track(PeerShared& peer, const std::shared_ptr<LocalTrack>& track,
                                                       MediaKind kind) {
  // A null track and a track of another backend both come out of the cast as null, and both are
  // reported as a foreign handle.
  auto native = std::dynamic_pointer_cast<NativeLocalTrack>(track);
  if (!native || native->factory_id() != peer.factory->id) return err(RtcError::foreign_handle());
  if (native->kind() != static_cast<std::uint8_t>(kind)) return err(RtcError::track_kind_mismatch());
  return native;
}

// Puts the track on the sender; the entry changes only when the stack took it.
RtcResult<void> put_on_sender(PeerShared& peer, TransceiverHandle handle, const Found& found,
                              const std::shared_ptr<NativeLocalTrack>& track) {
  // The stack is called before connection_mu is taken, so a refusal leaves the entry as it was.
  // The entry is then searched again by handle, because the list may have changed while no lock
  // was held.
  if (!found.native->sender()->set_track(track->native()))
    return err(RtcError::engine("the sender refused the track"));
  std::lock_guard lock(peer.connection_mu);
  for (auto& e : peer.transceivers) {
    if (e.handle != handle) continue;
    e.attached_track = track->native();
    e.attached_object = track;
    // From here set_sending_track without a track finds this track and disables it.
    // placeholder_used stays set, since add_track counts it to number the next placeholder.
    e.placeholder_attached = false;
  }
  return {};
}

// "a=1;b=2" as the stack's key-value list.
std::vector<rtc_bridge::StringKeyValue> fmtp_parameters(std::string_view line) {
  // "a=1;b=2" gives end 3 and the pair (a, 1), then four characters are dropped and "b=2" gives
  // (b, 2). An item splits at its first '=', so a value may contain more of them; an item without
  // '=' becomes a key with an empty value, and empty items are dropped.
  std::vector<rtc_bridge::StringKeyValue> out;
  while (!line.empty()) {
    const auto end = std::min(line.find(';'), line.size());
    const auto item = line.substr(0, end);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) out.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    else if (!item.empty()) out.push_back({std::string(item), {}});
    // The last item has no ';' after it, so end + 1 would pass the end of the view, which
    // remove_prefix does not allow.
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return out;
}

// Looks for "codec" in any ASCII letter case, independent of the locale; set_codec_preferences
// uses it to sort the stack's refusals by their text.
bool mentions_codec(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("codec") != std::string::npos;
}

}  // namespace

// The generation and the cache change under one lock, so a holder of stats_mu never sees the new
// generation with the old cache. After this, video_codec_in_use has no codec to give until a new
// cache is stored.
void invalidate_statistics(PeerShared& peer) {
  std::lock_guard lock(peer.stats_mu);
  ++peer.stats_generation;
  peer.stats_cache.reset();
}

// Finds the new transceiver by position: the list is synced and counted, the stack adds, the list
// is synced again, and the entry at the old count is the new one. This relies on sync_transceivers
// appending new entries at the end.
RtcResult<TransceiverHandle> NativeRtcPeer::add_track(AddTrackArgs args) {
  if (s_->closed.load()) return err(RtcError::closed());
  // Brings in transceivers the stack already has, so that none of them is mistaken for the new one
  // below.
  sync_transceivers(*s_);
  std::size_t before = 0;
  std::uint64_t index = 0;
  {
    std::lock_guard lock(s_->connection_mu);
    before = s_->transceivers.size();
    // Numbers the placeholder by the entries of this kind that have had one, even if a real track
    // has replaced it since. With two such audio entries and one such video entry, the next audio
    // placeholder gets index 2.
    for (const auto& e : s_->transceivers)
      if (e.kind == args.kind && e.placeholder_used) ++index;
  }
  // Direction 0 goes through the stack's add_track with a placeholder on the sender; the other
  // directions add a transceiver with no track.
  const bool with_placeholder = args.direction == 0;
  std::shared_ptr<NativeLocalTrack> placeholder;
  if (with_placeholder) {
    placeholder = placeholder_track(*s_->factory, args.kind == MediaKind::Video, index);
    auto added = s_->native->add_track(placeholder->native(), args.stream_ids);
    if (!added) return err(converted(added.error()));
  } else {
    rtc_bridge::RtpTransceiverInit init;
    // Clamped to 3 so that the cast stays within the four values direction_of knows.
    init.direction = static_cast<rtc_bridge::RtpTransceiverDirection>(std::min<std::uint8_t>(args.direction, 3));
    init.stream_ids = args.stream_ids;
    auto added = s_->native->add_transceiver(native_kind(args.kind), init);
    if (!added) return err(converted(added.error()));
  }
  sync_transceivers(*s_);
  std::lock_guard lock(s_->connection_mu);
  if (s_->transceivers.size() <= before)
    return err(RtcError::invalid_state("the engine did not create a transceiver (add_track reused one)"));
  // With two entries before the call, the new one is transceivers[2]; a list still two long was
  // turned away above, so the index is in range.
  auto& entry = s_->transceivers[before];
  entry.kind = args.kind;
  entry.placeholder_attached = with_placeholder;
  if (with_placeholder) {
    entry.placeholder_used = true;
    entry.placeholder_index = index;
    entry.attached_track = placeholder->native();
  }
  return entry.handle;
}

// Copies the entries under the lock and asks the stack for mid and directions after releasing it.
// A closed connection lists nothing rather than failing.
std::vector<TransceiverInfo> NativeRtcPeer::transceivers() {
  if (s_->closed.load()) return {};
  sync_transceivers(*s_);
  std::vector<Found> copies;
  std::vector<TransceiverHandle> handles;
  {
    std::lock_guard lock(s_->connection_mu);
    for (const auto& e : s_->transceivers) {
      copies.push_back({e.native, e.kind, e.negotiated});
      handles.push_back(e.handle);
    }
  }
  std::vector<TransceiverInfo> out;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    TransceiverInfo info;
    auto mid = copies[i].native->mid();
    // An empty mid means none is assigned yet, and info.mid stays unset.
    if (!mid.empty()) info.mid = std::move(mid);
    info.handle = handles[i];
    info.kind = copies[i].kind;
    info.direction = direction_of(copies[i].native->direction());
    if (copies[i].negotiated)
      if (auto current = copies[i].native->current_direction()) info.current_direction = direction_of(*current);
    out.push_back(std::move(info));
  }
  return out;
}

// The cached statistics are dropped before any check, so even a call that fails clears them.
RtcResult<void> NativeRtcPeer::set_codec_preferences(TransceiverHandle handle, std::vector<CodecCapability> codecs) {
  invalidate_statistics(*s_);
  if (s_->closed.load()) return err(RtcError::closed());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  if (found->kind != MediaKind::Video)
    return err(RtcError::invalid_argument("codec preferences are for video transceivers"));
  std::vector<rtc_bridge::RtpCodecCapability> native;
  for (const auto& c : codecs) {
    rtc_bridge::RtpCodecCapability cap;
    cap.mime_type = c.mime_type;
    const auto slash = c.mime_type.find('/');
    // "video/VP8" gives the name "VP8"; a type without a slash is used whole.
    cap.name = slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1);
    cap.kind = rtc_bridge::MediaType::Video;
    if (c.clock_rate) {
      cap.has_clock_rate = true;
      // The stack's field is signed 32-bit, so a larger rate is capped instead of turning
      // negative.
      cap.clock_rate = static_cast<std::int32_t>(std::min<std::uint32_t>(*c.clock_rate, INT32_MAX));
    }
    if (c.channels) {
      cap.has_num_channels = true;
      cap.num_channels = *c.channels;
    }
    if (c.sdp_fmtp_line) cap.parameters = fmtp_parameters(*c.sdp_fmtp_line);
    native.push_back(std::move(cap));
  }
  auto set = found->native->set_codec_preferences(native);
  if (!set) {
    // A refusal whose text mentions a codec is reported as a codec outside the capabilities; other
    // refusals keep their converted error.
    if (mentions_codec(set.error().message)) return err(RtcError::codec_not_in_capabilities());
    return err(converted(set.error()));
  }
  return {};
}

// Before the first negotiation this succeeds with default parameters and no encodings, while
// set_sender_encodings fails in the same state.
RtcResult<SenderParameters> NativeRtcPeer::sender_parameters(TransceiverHandle handle) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  SenderParameters out;
  if (!found->negotiated) return out;
  const auto params = found->native->sender()->get_parameters();
  for (const auto& e : params.encodings) {
    SenderEncoding enc;
    // A negative rate is left out, because the cast to unsigned would turn -1 into
    // 18446744073709551615.
    if (e.has_max_bitrate_bps && e.max_bitrate_bps >= 0) enc.max_bitrate = static_cast<std::uint64_t>(e.max_bitrate_bps);
    if (e.has_max_framerate) enc.max_framerate = e.max_framerate;
    if (e.has_scale_resolution_down_by) enc.scale_resolution_down_by = e.scale_resolution_down_by;
    enc.active = e.active;
    out.encodings.push_back(enc);
  }
  if (params.has_degradation_preference)
    out.degradation_preference = static_cast<std::uint8_t>(std::min<std::uint32_t>(params.degradation_preference, 3));
  return out;
}

// Reads the sender's current parameters, overwrites the fields this API knows and hands the same
// object back, so everything else in it survives. Encodings are matched by position, which is why
// the counts must be equal.
RtcResult<void> NativeRtcPeer::set_sender_encodings(TransceiverHandle handle, SenderParameters parameters) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  if (!found->negotiated)
    return err(RtcError::invalid_state("the sender has no encodings before the first negotiation"));
  auto sender = found->native->sender();
  auto params = sender->get_parameters();
  if (params.encodings.size() != parameters.encodings.size())
    return err(RtcError::invalid_argument("the number of encodings is what the negotiation made it"));
  for (std::size_t i = 0; i < params.encodings.size(); ++i) {
    auto& to = params.encodings[i];
    const auto& from = parameters.encodings[i];
    // An unset value clears the limit instead of keeping the former one: the flag becomes false
    // and the number 0.
    to.has_max_bitrate_bps = from.max_bitrate.has_value();
    // The stack takes a signed 32-bit rate: larger values mean no lower cap.
    to.max_bitrate_bps = static_cast<std::int32_t>(std::min<std::uint64_t>(from.max_bitrate.value_or(0), INT32_MAX));
    to.has_max_framerate = from.max_framerate.has_value();
    to.max_framerate = from.max_framerate.value_or(0.0);
    to.has_scale_resolution_down_by = from.scale_resolution_down_by.has_value();
    to.scale_resolution_down_by = from.scale_resolution_down_by.value_or(0.0);
    to.active = from.active;
  }
  // kNoDegradationPreference leaves the preference just read from the sender untouched.
  if (parameters.degradation_preference != kNoDegradationPreference) {
    params.has_degradation_preference = true;
    params.degradation_preference = std::min<std::uint8_t>(parameters.degradation_preference, 3);
  }
  auto set = sender->set_parameters(std::move(params));
  if (!set) return err(converted(set.error()));
  return {};
}

// Answers from the cached codec map and does not ask the stack for a report. Audio, an
// unnegotiated transceiver, a missing mid and an old or cleared cache all give an empty result,
// not an error.
RtcResult<std::optional<VideoCodec>> NativeRtcPeer::video_codec_in_use(TransceiverHandle handle) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  if (found->kind != MediaKind::Video || !found->negotiated) return std::optional<VideoCodec>{};
  const std::string mid = found->native->mid();
  if (mid.empty()) return std::optional<VideoCodec>{};
  // The same scale as the cache's taken_ns, nanoseconds since the connection was created, so the
  // two can be compared for age.
  const std::uint64_t now_ns = since_created_ns(*s_, std::chrono::steady_clock::now());
  std::lock_guard lock(s_->stats_mu);
  return cached_codec(s_->stats_cache, now_ns, mid);
}

// Checks the track's origin before looking up the handle, so a foreign track on an unknown
// transceiver reports the foreign handle; set_sending_track reports the unknown transceiver first.
// The kind can be checked only after the lookup, in own_track.
RtcResult<void> NativeRtcPeer::attach_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto candidate = std::dynamic_pointer_cast<NativeLocalTrack>(track);
  if (!candidate || candidate->factory_id() != s_->factory->id) return err(RtcError::foreign_handle());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  auto own = own_track(*s_, track, found->kind);
  if (!own) return err(std::move(own).error());
  bool same = false;
  {
    std::lock_guard lock(s_->connection_mu);
    for (const auto& e : s_->transceivers)
      if (e.handle == handle) same = e.attached_object == track;
  }
  // Attaching the track that is already there keeps the cached codec map; the track is still set
  // on the sender again.
  if (!same) invalidate_statistics(*s_);
  return put_on_sender(*s_, handle, *found, *own);
}

RtcResult<void> NativeRtcPeer::set_sending_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto found = lookup(*s_, handle);
  if (!found) return err(std::move(found).error());
  if (track) {
    auto own = own_track(*s_, track, found->kind);
    if (!own) return err(std::move(own).error());
    invalidate_statistics(*s_);
    return put_on_sender(*s_, handle, *found, *own);
  }
  invalidate_statistics(*s_);
  // Stays null while the placeholder is on the sender, and then there is nothing to disable. The
  // pointer is copied under the lock and used after it, so the stack is not called with
  // connection_mu held.
  std::shared_ptr<rtc_bridge::MediaStreamTrack> carried;
  {
    std::lock_guard lock(s_->connection_mu);
    for (const auto& e : s_->transceivers)
      if (e.handle == handle && !e.placeholder_attached) carried = e.attached_track;
  }
  // The sender keeps its track; only the content stops (black video, silence).
  if (carried) carried->set_enabled(false);
  return {};
}

}  // namespace qev::rtc::native::impl
