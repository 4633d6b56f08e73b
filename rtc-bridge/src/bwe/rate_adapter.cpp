#include "bwe/rate_adapter.hpp"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>
#include <map>

#include "bwe/send_rates.hpp"
#include "media/branches.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr guint kTickMs = 100;
// Encoders are retuned no more often than this, and only for a change of 5 % or more.
constexpr bwe::Micros kApplyEvery = 250 * bwe::kMs;
constexpr bwe::Micros kReportsEvery = bwe::kSecond;
constexpr std::int64_t kFloorBps = 30'000;

// The packets of one transport-wide feedback event of the RTP session.
std::vector<bwe::PacketResult> packets_of(const GstStructure* s) {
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
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    bwe::PacketResult r;
    r.send_us = static_cast<bwe::Micros>(local / 1000);
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
      r.arrival_us = static_cast<bwe::Micros>(remote / 1000);
    r.size = size;
    out.push_back(r);
  };
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, G_TYPE_VALUE_ARRAY)) {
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
  auto batch = packets_of(gst_event_get_structure(event));
  if (!batch.empty()) (*static_cast<std::shared_ptr<FeedbackInbox>*>(data))->push(std::move(batch));
  return GST_PAD_PROBE_DROP;  // nothing upstream of the session reads it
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
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_session_event,
                    new std::shared_ptr<FeedbackInbox>(inbox_),
                    [](gpointer p) { delete_inbox(p); });
  gst_object_unref(pad);
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &internal);
  if (internal) {
    // Feedback every 50 ms rather than per frame, so audio-only streams get it too.
    g_object_set(internal, "twcc-feedback-interval", static_cast<guint64>(50 * GST_MSECOND),
                 nullptr);
    g_signal_connect_data(internal, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp),
                          new std::shared_ptr<FeedbackInbox>(inbox_), delete_inbox,
                          GConnectFlags{});
    g_object_unref(internal);
  }
  gst_object_unref(rtpbin);
  session_ = session;
  return true;
}

void RateAdapter::tick(PcCore& pc, bwe::Micros now) {
  assert_owner(pc);
  if (!hook(pc)) return;
  std::vector<std::int64_t> rembs;
  auto batches = inbox_->take(rembs);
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

void RateAdapter::read_reports(PcCore&, bwe::Micros now) {
  if (!estimator_ || !session_) return;
  GstStructure* stats = nullptr;
  g_object_get(session_, "stats", &stats, nullptr);
  if (!stats) return;
  const GValue* sources = gst_structure_get_value(stats, "source-stats");
  double lost_weighted = 0;
  std::uint32_t packets = 0, highest = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GValueArray* array = sources && G_VALUE_HOLDS(sources, G_TYPE_VALUE_ARRAY)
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
    if (!internal || !have_rb) continue;
    gst_structure_get_uint(s, "rb-fractionlost", &fraction);
    gst_structure_get_uint(s, "rb-exthighestseq", &seq);
    highest += seq;
    lost_weighted += fraction / 256.0;
    ++packets;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  // A new report moved the highest sequence numbers on.
  if (packets == 0 || highest == report_seq_) return;
  const std::uint32_t expected = highest - report_seq_;
  report_seq_ = highest;
  estimator_->on_receiver_report(now, lost_weighted / packets, expected);
}

void RateAdapter::apply(PcCore& pc, bwe::Micros now) {
  std::vector<std::shared_ptr<SendBranch>> branches;
  std::vector<bwe::EncoderShare> shares;
  for (auto& state : pc.transceiver_list()) {
    std::shared_ptr<SendBranch> branch;
    {
      std::lock_guard lock(state->mu);
      branch = state->send_branch;
    }
    if (!branch || !branch->gate.load() || branch->max_bitrate.load() <= 0) continue;
    shares.push_back({branch->kind == MediaType::Audio, branch->max_bitrate.load()});
    branches.push_back(std::move(branch));
  }
  if (branches.empty()) return;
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
      continue;
    }
    apply_bitrate(branch, static_cast<int>(split[i]), pacing);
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
