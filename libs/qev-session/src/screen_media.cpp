#include "qev/session/screen_media.hpp"

#include <algorithm>
#include <cmath>

#include "qev/log/diag.hpp"

namespace qev::session {

namespace {

constexpr std::uint32_t kScreenSlot = 2;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Moves the entries that satisfy `pick` to the front, keeping both orders.
template <class P>
void to_front(std::vector<rtc::CodecCapability>& list, P pick) {
  std::stable_partition(list.begin(), list.end(), pick);
}

bool decodes(const std::optional<proto::Caps>& caps, proto::VideoCodec codec) {
  return caps && std::find(caps->dec.begin(), caps->dec.end(), codec) != caps->dec.end();
}

void report_step(ScreenMedia& media, std::string_view step) {
  QEV_DIAG(Info, log::diag::area::share, log::diag::event::step, step).msg("share step failed");
  media.events.push_back({ShareMediaEvent::StepFailed{media.request_token}});
}

}  // namespace

bool is_vp9_profile0(const rtc::CodecCapability& codec) {
  if (rtc::video_codec_from_mime(codec.mime_type) != rtc::VideoCodec::Vp9) return false;
  if (!codec.sdp_fmtp_line) return true;
  std::string_view rest = *codec.sdp_fmtp_line;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(pair.substr(0, eq))) == "profile-id") return trim(pair.substr(eq + 1)) == "0";
  }
  return true;
}

std::vector<rtc::CodecCapability> screen_codec_order(const std::vector<rtc::CodecCapability>& local,
                                                     const std::optional<proto::Caps>& caps, bool all_av1,
                                                     unsigned cores) {
  auto order = rtc::prefer_codec(local, rtc::VideoCodec::Vp8);
  if (!caps) return order;
  if (all_av1 && cores > 7 && decodes(caps, proto::VideoCodec::Av1))
    order = rtc::prefer_codec(order, rtc::VideoCodec::Av1);
  if (decodes(caps, proto::VideoCodec::Vp9)) to_front(order, is_vp9_profile0);
  return order;
}

void ScreenMedia::apply(ModuleContext& ctx, const ShareRules& rules) {
  if (!track) {
    reapply_due = false;
    return;
  }
  const ShareRecord* current = rules.current_record();
  if (!current) return;
  const auto peers = ctx.peer_ids();
  const std::uint64_t n = peers.size() > UINT32_MAX ? 4 : peers.size();
  const std::uint64_t width = current->start.w, height = current->start.h;
  reapply_due = true;
  reapply_at = after(ctx.now(), kScreenReapplyInterval);

  const std::uint64_t bitrate = std::min(kScreenBudget / std::max<std::uint64_t>(n, 1), kScreenPeerCeiling);
  std::uint64_t fps = bitrate / kBitsPerFrame;
  if (fps < 6) fps = 5;
  const std::uint64_t low_fps = std::min<std::uint64_t>(fps, 10);
  const std::uint64_t low_bitrate = std::min(low_fps * kBitsPerFrame, bitrate);

  const auto factory = ctx.factory();
  const auto local = factory ? factory->sender_capabilities(rtc::MediaKind::Video) : std::vector<rtc::CodecCapability>{};
  bool all_av1 = !peers.empty();
  for (const auto& p : peers) all_av1 = all_av1 && decodes(ctx.caps(p), proto::VideoCodec::Av1);
  const double scale =
      std::ceil(2.0 * std::sqrt(static_cast<double>(width * height) / static_cast<double>(kReferenceArea))) * 0.5;

  std::optional<std::uint64_t> lowest_fps;
  for (const std::string& peer_id : peers) {
    auto peer = ctx.rtc_peer(peer_id);
    if (!peer) continue;
    const auto transceivers = peer->transceivers();
    if (transceivers.size() < 3) continue;
    const rtc::TransceiverHandle screen = transceivers[kScreenSlot].handle;

    auto order = screen_codec_order(local, ctx.caps(peer_id), all_av1, cores);
    auto applied = applied_codecs.find(peer_id);
    if (applied == applied_codecs.end() || applied->second != order) {
      if (peer->set_codec_preferences(screen, order).ok()) {
        applied_codecs[peer_id] = std::move(order);
        ctx.renegotiate(peer_id);
      } else {
        report_step(*this, log::diag::state::codec_preferences);
      }
    }
    const auto in_use = ctx.video_codec_in_use(*peer, screen).value_or(rtc::VideoCodec::Vp8);
    std::uint64_t chosen_bitrate = bitrate, chosen_fps = fps;
    std::optional<double> chosen_scale;
    if (n >= 3 && in_use == rtc::VideoCodec::Vp8) {
      chosen_bitrate = low_bitrate;
      chosen_fps = low_fps;
      if (width * height > kReferenceArea) chosen_scale = scale;
    }
    lowest_fps = std::min(lowest_fps.value_or(chosen_fps), chosen_fps);

    if (!peer->attach_track(screen, track).ok()) {
      report_step(*this, log::diag::state::attach_track);
      continue;
    }
    auto params = peer->sender_parameters(screen);
    if (!params.ok() || params->encodings.empty()) continue;
    rtc::SenderParameters next = std::move(*params);
    for (auto& e : next.encodings) {
      e.max_bitrate = chosen_bitrate;
      e.max_framerate = static_cast<double>(chosen_fps);
      e.scale_resolution_down_by = chosen_scale;
    }
    next.degradation_preference = static_cast<std::uint8_t>(quality) + 2;
    if (!peer->set_sender_encodings(screen, std::move(next)).ok()) report_step(*this, log::diag::state::sender_parameters);
  }
  events.push_back({ShareMediaEvent::FrameRate{lowest_fps.value_or(fps)}});
}

void ScreenMedia::detach(ModuleContext& ctx) {
  if (auto t = std::move(track)) t->set_enabled(false);
  reapply_due = false;
  paused = false;
  for (const std::string& peer_id : ctx.peer_ids()) {
    auto peer = ctx.rtc_peer(peer_id);
    if (!peer) continue;
    const auto transceivers = peer->transceivers();
    if (transceivers.size() < 3) continue;
    static_cast<void>(peer->set_sending_track(transceivers[kScreenSlot].handle, nullptr));
  }
  events.push_back({ShareMediaEvent::Stopped{request_token}});
}

}  // namespace qev::session
