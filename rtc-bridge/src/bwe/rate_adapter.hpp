#pragma once
// The estimator of one connection over GStreamer: transport-wide feedback and
// REMB messages are caught on the RTP session's threads and queued (bounded);
// a timer on the connection's own thread feeds them to the estimator, reads
// receiver reports, and sets the encoders' bitrates a few times a second.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "bwe/bandwidth_estimator.hpp"
#include "bwe/pacer.hpp"
#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/enums.hpp"

namespace rtc_bridge::impl {

struct PcCore;
struct SendBranch;
struct SessionHooks;

// What the RTP session's threads hand over: feedback batches and REMB values.
// Bounded; when full the oldest batch goes (a fresher one says more).
class FeedbackInbox {
 public:
  static constexpr std::size_t kMaxPackets = 20'000;
  void push(std::vector<bwe::PacketResult> batch);
  void push_remb(std::int64_t bps);
  // Takes everything queued.
  std::vector<std::vector<bwe::PacketResult>> take(std::vector<std::int64_t>& rembs);
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<bwe::PacketResult>> batches_;
  std::vector<std::int64_t> rembs_;
  std::size_t packets_ = 0;
  std::uint64_t dropped_ = 0;
};

class RateAdapter {
 public:
  // Starts the timer on the connection's thread.
  static std::shared_ptr<RateAdapter> start(const std::shared_ptr<PcCore>& pc);
  ~RateAdapter();
  // Stops the timer; idempotent, any thread.
  void stop();

  // The estimate for the statistics; 0 before the first.
  std::int64_t available_outgoing_bitrate() const { return published_.load(); }
  const std::shared_ptr<FeedbackInbox>& inbox() const { return inbox_; }

  // Drives the estimator once at `now_us`: for the timer, and for tests.
  void tick(PcCore& pc, bwe::Micros now_us);

 private:
  bool hook(PcCore& pc);
  void note_extension(PcCore& pc);
  // Tells the send branches that what they send reaches the remote.
  void note_reached(PcCore& pc);
  void read_reports(PcCore& pc, bwe::Micros now);
  // Sets the feedback's interval from what arrived since the last reading.
  void pace_feedback(std::uint64_t received_bytes, bwe::Micros now);
  void apply(PcCore& pc, bwe::Micros now);

  std::shared_ptr<FeedbackInbox> inbox_ = std::make_shared<FeedbackInbox>();
  std::shared_ptr<SessionHooks> hooks_;
  std::unique_ptr<bwe::BandwidthEstimator> estimator_;
  GSource* timer_ = nullptr;
  std::mutex timer_mu_;
  GstElement* session_ = nullptr;  // the bundle's RTP session, once found (one reference)
  GObject* internal_ = nullptr;    // its inner session object (one reference)
  std::int64_t feedback_us_ = 0;   // the feedback interval set on it
  std::uint64_t received_bytes_ = 0;
  bwe::Micros received_at_ = -1;
  bwe::Micros last_apply_ = -1, last_reports_ = -1;
  // The remote's feedback has told of a packet it received.
  bool reached_ = false;
  std::uint32_t report_seq_ = 0;
  std::atomic<std::int64_t> published_{0};
};

// The bitrate a send branch starts or continues at: within `max_bps`, from
// what the estimate last gave the branch it replaces, else the start rate.
int send_bitrate(MediaType kind, int max_bps, const SendBranch* old);
// Sets a branch's encoder to `bps` (no more than its maximum) and its pacer
// to `pacing` times that.
void apply_bitrate(SendBranch& branch, int bps, double pacing = kPacingFactor);
// Sets how long a branch's encoder holds keyframe requests after one, from its
// last keyframe and its pacer (key_request_interval_us).
void tune_key_requests(SendBranch& branch);
// The estimate on the selected candidate pair of the statistics.
void add_estimate_stats(nlohmann::json& entries, const PcCore& pc);

}  // namespace rtc_bridge::impl
