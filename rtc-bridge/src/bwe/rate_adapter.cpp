#include "bwe/rate_adapter.hpp"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <map>

#include "bwe/send_rates.hpp"
#include "bwe/send_times.hpp"
#include "media/branches.hpp"
#include "media/monotonic.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::impl {

// What the RTP session's probes share: the inbox, and when packets left.
struct SessionHooks {
  std::shared_ptr<FeedbackInbox> inbox;
  std::shared_ptr<bwe::SendTimes> sent;
  std::atomic<int> twcc_extension_id{0};
};

namespace {

constexpr guint kTickMs = 100;
// Encoders are retuned no more often than this, and only for a change of 5 % or more.
constexpr bwe::Micros kApplyEvery = 250 * bwe::kMs;
constexpr bwe::Micros kReportsEvery = bwe::kSecond;
constexpr std::int64_t kFloorBps = 30'000;
constexpr bwe::Micros kUsageEvery = bwe::kSecond;
// RTCP of both ends together, in bytes a second: feedback that comes at a
// pace whatever the media's rate. The session's interval grows with its
// sources: with audio, a camera and a screen slot each way, 8,000 still left
// the feedback 400 to 700 ms apart, which reads as a queue on the path. It is
// an allowance, not a rate: what is sent follows the feedback's interval,
// which follows what arrives (feedback_interval_us).
constexpr double kRtcpBytesPerSecond = 16'000;

// The packets of one transport-wide feedback event of the RTP session, at
// the times they left for the transport once those are known: a packet whose
// time is no longer kept is left out rather than mix the two clocks.
std::vector<bwe::PacketResult> packets_of(const GstStructure* s, const SessionHooks& hooks) {
  const bool timed = hooks.twcc_extension_id.load(std::memory_order_relaxed) > 0;
  std::vector<bwe::PacketResult> out;
  const GValue* list = gst_structure_get_value(s, "packets");
  if (!list) return out;
  auto read = [&](const GValue* v) {
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) return;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local = 0, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(p, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) return;
    guint seq = 0;
    const bool numbered = gst_structure_get_uint(p, "seqnum", &seq);
    std::optional<bwe::Micros> left;
    if (timed) {
      if (numbered) left = hooks.sent->when(static_cast<std::uint16_t>(seq));
      if (!left) return;
    }
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    bwe::PacketResult r;
    r.send_us = left ? *left : static_cast<bwe::Micros>(local / 1000);
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
      r.arrival_us = static_cast<bwe::Micros>(remote / 1000);
    r.size = size;
    if (numbered) r.seq = static_cast<std::uint16_t>(seq);
    out.push_back(r);
  };
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, g_value_array_get_type())) {
    const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array && i < array->n_values; ++i)
      read(g_value_array_get_nth(const_cast<GValueArray*>(array), i));
  } else if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i)
      read(gst_value_list_get_value(list, i));
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i)
      read(gst_value_array_get_value(list, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The session lists them by sequence number: sent order.
  return out;
}

// On the RTP session's thread: only copies and queues.
GstPadProbeReturn on_session_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "RTPTWCCPackets"))
    return GST_PAD_PROBE_OK;
  auto& hooks = **static_cast<std::shared_ptr<SessionHooks>*>(data);
  auto batch = packets_of(gst_event_get_structure(event), hooks);
  if (!batch.empty()) hooks.inbox->push(std::move(batch));
  return GST_PAD_PROBE_DROP;  // nothing upstream of the session reads it
}

// The transport-wide number of one packet leaving the session; -1 without one.
int twcc_seq(GstBuffer* buffer, int extension_id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return -1;
  gpointer data = nullptr;
  guint size = 0;
  const auto id = static_cast<guint8>(extension_id);
  int seq = -1;
  if ((gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size) ||
       gst_rtp_buffer_get_extension_twobytes_header(&rtp, nullptr, id, 0, &data, &size)) &&
      size >= 2) {
    const auto* b = static_cast<const guint8*>(data);
    seq = (b[0] << 8) | b[1];
  }
  gst_rtp_buffer_unmap(&rtp);
  return seq;
}

// On the sending thread, as packets pass to the transport: notes when.
GstPadProbeReturn on_leaving(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& hooks = **static_cast<std::shared_ptr<SessionHooks>*>(data);
  const int id = hooks.twcc_extension_id.load(std::memory_order_relaxed);
  if (id <= 0) return GST_PAD_PROBE_OK;
  const auto now = monotonic_us();
  auto note = [&](GstBuffer* b) {
    if (const int seq = twcc_seq(b, id); seq >= 0)
      hooks.sent->sent(static_cast<std::uint16_t>(seq), now);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) note(b);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void delete_hooks(gpointer data) {
  delete static_cast<std::shared_ptr<SessionHooks>*>(data);
}

void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci,
                      gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB || fbtype != GST_RTCP_PSFB_TYPE_AFB || !fci) return;
  GstMapInfo map;
  if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
  const auto bps = bwe::parse_remb({map.data, map.size});
  gst_buffer_unmap(fci, &map);
  if (bps) (*static_cast<std::shared_ptr<FeedbackInbox>*>(data))->push_remb(*bps);
}

void delete_inbox(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::shared_ptr<FeedbackInbox>*>(data);
}

}  // namespace

void FeedbackInbox::push(std::vector<bwe::PacketResult> batch) {
  std::lock_guard lock(mu_);
  packets_ += batch.size();
  batches_.push_back(std::move(batch));
  while (packets_ > kMaxPackets && !batches_.empty()) {
    packets_ -= batches_.front().size();
    dropped_ += batches_.front().size();
    batches_.erase(batches_.begin());
  }
}

void FeedbackInbox::push_remb(std::int64_t bps) {
  std::lock_guard lock(mu_);
  // Only the latest matters; a flood keeps one value.
  if (rembs_.size() >= 16) rembs_.erase(rembs_.begin());
  rembs_.push_back(bps);
}

std::vector<std::vector<bwe::PacketResult>> FeedbackInbox::take(std::vector<std::int64_t>& rembs) {
  std::lock_guard lock(mu_);
  rembs = std::move(rembs_);
  rembs_.clear();
  packets_ = 0;
  return std::exchange(batches_, {});
}

std::uint64_t FeedbackInbox::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::shared_ptr<RateAdapter> RateAdapter::start(const std::shared_ptr<PcCore>& pc) {
  auto adapter = std::shared_ptr<RateAdapter>(new RateAdapter());
  adapter->hooks_ = std::make_shared<SessionHooks>();
  adapter->hooks_->inbox = adapter->inbox_;
  adapter->hooks_->sent = std::make_shared<bwe::SendTimes>();
  GSource* timer = g_timeout_source_new(kTickMs);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto pc = static_cast<std::weak_ptr<PcCore>*>(data)->lock();
        if (!pc || pc->closed.load() || !pc->rate) return G_SOURCE_REMOVE;
        auto rate = pc->rate;
        rate->tick(*pc, g_get_monotonic_time());
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<PcCore>(pc),
      [](gpointer p) { delete static_cast<std::weak_ptr<PcCore>*>(p); });
  {
    std::lock_guard lock(adapter->timer_mu_);
    adapter->timer_ = timer;
  }
  g_source_attach(timer, pc->signaling->context());
  return adapter;
}

RateAdapter::~RateAdapter() {
  stop();
  if (internal_) g_object_unref(internal_);
  if (session_) gst_object_unref(session_);
}

void RateAdapter::stop() {
  std::lock_guard lock(timer_mu_);
  if (!timer_) return;
  g_source_destroy(timer_);
  g_source_unref(timer_);
  timer_ = nullptr;
}

bool RateAdapter::hook(PcCore& pc) {
  if (session_) return true;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc.webrtc), "rtpbin");
  if (!rtpbin) return false;
  GstElement* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  GstPad* pad = session ? gst_element_get_static_pad(session, "send_rtp_sink") : nullptr;
  if (!pad) {
    // No sender linked yet: the session makes the pad with the first one.
    if (session) gst_object_unref(session);
    gst_object_unref(rtpbin);
    return false;
  }
  note_extension(pc);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_session_event,
                    new std::shared_ptr<SessionHooks>(hooks_), delete_hooks);
  gst_object_unref(pad);
  if (GstPad* out = gst_element_get_static_pad(session, "send_rtp_src")) {
    gst_pad_add_probe(out,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_leaving, new std::shared_ptr<SessionHooks>(hooks_), delete_hooks);
    gst_object_unref(out);
  }
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &internal);
  if (internal) {
    // Feedback at an interval rather than per frame, so audio-only streams get
    // it too: every 50 ms until what arrives is known, then as
    // feedback_interval_us has it. The session schedules it like any RTCP,
    // within its RTCP bandwidth, which by default is a twentieth of what the
    // media sends: at a low rate reports then come up to a second apart, read
    // as a queue, and the estimate falls further with each cut. A fixed
    // allowance keeps them coming.
    feedback_us_ = bwe::kLeastFeedbackUs;
    g_object_set(internal, "twcc-feedback-interval",
                 static_cast<guint64>(feedback_us_) * GST_USECOND, "rtcp-fraction",
                 kRtcpBytesPerSecond, nullptr);
    g_signal_connect_data(internal, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp),
                          new std::shared_ptr<FeedbackInbox>(inbox_), delete_inbox,
                          GConnectFlags{});
    internal_ = internal;  // its reference is ours
  }
  gst_object_unref(rtpbin);
  session_ = session;
  return true;
}

void RateAdapter::note_extension(PcCore& pc) {
  // One transport, one transport-wide numbering: any sender's id is everyone's.
  for (auto& state : pc.transceiver_list()) {
    std::lock_guard lock(state->mu);
    if (state->send_branch && state->send_branch->twcc_extension_id > 0) {
      hooks_->twcc_extension_id.store(state->send_branch->twcc_extension_id);
      return;
    }
  }
}

void RateAdapter::tick(PcCore& pc, bwe::Micros now) {
  assert_owner(pc);
  if (!hook(pc)) return;
  std::vector<std::int64_t> rembs;
  auto batches = inbox_->take(rembs);
  if (!reached_)
    reached_ = std::any_of(batches.begin(), batches.end(), [](const auto& batch) {
      return std::any_of(batch.begin(), batch.end(),
                         [](const auto& p) { return p.arrival_us.has_value(); });
    });
  if (reached_) note_reached(pc);
  if (estimator_) {
    for (const auto& batch : batches) estimator_->on_feedback(now, batch);
    for (auto bps : rembs) estimator_->on_remb(now, bps);
  }
  if (last_reports_ < 0 || now - last_reports_ >= kReportsEvery) {
    last_reports_ = now;
    read_reports(pc, now);
  }
  // A cut goes out at once: every tick of it the path's queue grows.
  const bool cut = estimator_ && published_.load() > 0 &&
                   estimator_->target_bps(now) * 10 < published_.load() * 9;
  if (cut || last_apply_ < 0 || now - last_apply_ >= kApplyEvery) {
    last_apply_ = now;
    apply(pc, now);
  }
}

void RateAdapter::note_reached(PcCore& pc) {
  for (auto& state : pc.transceiver_list()) {
    std::lock_guard lock(state->mu);
    if (state->send_branch && !state->send_branch->remote_receives.load())
      state->send_branch->remote_receives.store(true);
  }
}

void RateAdapter::read_reports(PcCore&, bwe::Micros now) {
  if (!estimator_ || !session_) return;
  GstStructure* stats = nullptr;
  g_object_get(session_, "stats", &stats, nullptr);
  if (!stats) return;
  const GValue* sources = gst_structure_get_value(stats, "source-stats");
  double lost_weighted = 0;
  std::uint32_t packets = 0, highest = 0;
  std::uint64_t received = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GValueArray* array = sources && G_VALUE_HOLDS(sources, g_value_array_get_type())
                                 ? static_cast<const GValueArray*>(g_value_get_boxed(sources))
                                 : nullptr;
  for (guint i = 0; array && i < array->n_values; ++i) {
    const GValue* v = g_value_array_get_nth(const_cast<GValueArray*>(array), i);
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    gboolean internal = FALSE, have_rb = FALSE;
    guint fraction = 0, seq = 0;
    gst_structure_get_boolean(s, "internal", &internal);
    gst_structure_get_boolean(s, "have-rb", &have_rb);
    if (!internal) {
      guint64 octets = 0;
      if (gst_structure_get_uint64(s, "octets-received", &octets)) received += octets;
      continue;
    }
    if (!have_rb) continue;
    gst_structure_get_uint(s, "rb-fractionlost", &fraction);
    gst_structure_get_uint(s, "rb-exthighestseq", &seq);
    highest += seq;
    lost_weighted += fraction / 256.0;
    ++packets;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  pace_feedback(received, now);
  // A new report moved the highest sequence numbers on.
  if (packets == 0 || highest == report_seq_) return;
  const std::uint32_t expected = highest - report_seq_;
  report_seq_ = highest;
  estimator_->on_receiver_report(now, lost_weighted / packets, expected);
}

void RateAdapter::pace_feedback(std::uint64_t received_bytes, bwe::Micros now) {
  if (received_at_ >= 0 && now > received_at_ && received_bytes >= received_bytes_ && internal_) {
    const auto bps =
        static_cast<std::int64_t>(static_cast<double>(received_bytes - received_bytes_) * 8 *
                                  bwe::kSecond / static_cast<double>(now - received_at_));
    if (const auto us = bwe::feedback_interval_us(bps); us != feedback_us_) {
      feedback_us_ = us;
      // The allowance shrinks with the interval: in the feedback profile the
      // session sends its regular reports as often as its allowance lets it,
      // and those, not the feedback, would then fill it.
      g_object_set(internal_, "twcc-feedback-interval", static_cast<guint64>(us) * GST_USECOND,
                   "rtcp-fraction",
                   kRtcpBytesPerSecond * static_cast<double>(bwe::kLeastFeedbackUs) /
                       static_cast<double>(us),
                   nullptr);
    }
  }
  received_bytes_ = received_bytes;
  received_at_ = now;
}

namespace {

// What a video branch sent over the last second or more, by its pacer.
void note_usage(SendBranch& branch, bwe::Micros now) {
  if (!branch.pacer) return;
  const auto bytes = branch.pacer->paced_bytes();
  if (branch.usage_at_us < 0) {
    branch.usage_bytes = bytes;
    branch.usage_at_us = now;
  } else if (now - branch.usage_at_us >= kUsageEvery) {
    branch.used_bps =
        static_cast<std::int64_t>(static_cast<double>(bytes - branch.usage_bytes) * 8 *
                                  bwe::kSecond / static_cast<double>(now - branch.usage_at_us));
    branch.usage_bytes = bytes;
    branch.usage_at_us = now;
  }
}

}  // namespace

void RateAdapter::apply(PcCore& pc, bwe::Micros now) {
  std::vector<std::shared_ptr<SendBranch>> branches;
  std::vector<bwe::EncoderShare> shares;
  int extension_id = 0;
  for (auto& state : pc.transceiver_list()) {
    std::shared_ptr<SendBranch> branch;
    {
      std::lock_guard lock(state->mu);
      branch = state->send_branch;
    }
    // As in note_extension: the first sender's id, whether its gate is open or not.
    if (branch && extension_id == 0 && branch->twcc_extension_id > 0)
      extension_id = branch->twcc_extension_id;
    if (!branch || !branch->gate.load() || branch->max_bitrate.load() <= 0) continue;
    note_usage(*branch, now);
    shares.push_back(
        {branch->kind == MediaType::Audio, branch->max_bitrate.load(), branch->used_bps});
    branches.push_back(std::move(branch));
  }
  if (branches.empty()) return;
  if (extension_id > 0) hooks_->twcc_extension_id.store(extension_id);
  std::int64_t audio = 0, most = 0, start = 0;
  for (const auto& s : shares) {
    most += s.max_bps;
    if (s.audio) audio += s.max_bps;
    start += s.audio ? s.max_bps : std::min(s.max_bps, bwe::kVideoStartBps);
  }
  if (!estimator_) {
    estimator_ = std::make_unique<bwe::BandwidthEstimator>(
        bwe::EstimatorLimits{start, std::min(kFloorBps + audio, most), most});
  } else {
    estimator_->set_max(most);
  }
  const auto target = estimator_->target_bps(now);
  published_.store(target);
  const auto split = bwe::split_target(target, shares);
  const double pacing = bwe::video_pacing_factor(target, shares, split);
  for (std::size_t i = 0; i < branches.size(); ++i) {
    auto& branch = *branches[i];
    const auto applied = branch.applied_bitrate.load();
    if (applied > 0 && std::abs(split[i] - applied) * 20 < applied) {
      if (branch.pacer) branch.pacer->set_bitrate(applied, pacing);
    } else {
      apply_bitrate(branch, static_cast<int>(split[i]), pacing);
    }
    tune_key_requests(branch);
  }
}

int send_bitrate(MediaType kind, int max_bps, const SendBranch* old) {
  if (old && old->applied_bitrate.load() > 0) return std::min(max_bps, old->applied_bitrate.load());
  if (kind == MediaType::Video)
    return static_cast<int>(std::min<std::int64_t>(max_bps, bwe::kVideoStartBps));
  return max_bps;
}

void add_estimate_stats(nlohmann::json& entries, const PcCore& pc) {
  const auto bps = pc.rate ? pc.rate->available_outgoing_bitrate() : 0;
  if (bps <= 0) return;
  std::vector<std::string> selected;
  for (const auto& e : entries)
    if (e.value("type", "") == "transport" && !e.value("selectedCandidatePairId", "").empty())
      selected.push_back(e.value("selectedCandidatePairId", ""));
  for (auto& e : entries) {
    if (e.value("type", "") != "candidate-pair") continue;
    const bool chosen =
        std::find(selected.begin(), selected.end(), e.value("id", "")) != selected.end();
    if (chosen || selected.empty()) e["availableOutgoingBitrate"] = bps;
  }
}

}  // namespace rtc_bridge::impl
