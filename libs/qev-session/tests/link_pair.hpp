#pragma once
// Two peer links over the real media stack, wired through an in-memory
// signaling fake: what one link hands to its client reaches the other link
// as the session would post it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/rtc_native/factory.hpp"
#include "qev/session/link_context.hpp"
#include "qev/session/peer_link.hpp"

namespace qev::session::test {

using namespace std::chrono_literals;

// Every report of one link, in order.
class ReportLog {
 public:
  void add(PeerLinkReport r);
  bool wait_for(const std::function<bool(const std::vector<PeerLinkReport>&)>& pred,
                std::chrono::milliseconds timeout = 30s);
  std::vector<PeerLinkReport> all() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerLinkReport> reports_;
};

// True when a hello arrived on Ctl from a connection of this incarnation.
bool has_hello(const std::vector<PeerLinkReport>& reports, std::uint32_t incarnation);

// Lets a test deliver a made-up event as if the stack had reported it.
class InjectingFactory final : public rtc::RtcFactory {
 public:
  explicit InjectingFactory(std::shared_ptr<rtc::RtcFactory> inner) : inner_(std::move(inner)) {}
  rtc::RtcResult<std::unique_ptr<rtc::RtcPeer>> create_peer_connection(const rtc::IceConfig& config,
                                                                       rtc::RtcEventSink events) override;
  rtc::RtcResult<rtc::AudioTrackPair> create_audio_track(std::string_view label) override {
    return inner_->create_audio_track(label);
  }
  rtc::RtcResult<CameraPair> create_camera_source(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    return inner_->create_camera_source(l, w, h);
  }
  rtc::RtcResult<ScreenPair> create_screen_source(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    return inner_->create_screen_source(l, w, h);
  }
  rtc::RtcResult<std::shared_ptr<rtc::LocalTrack>> create_idle_video_track(std::string_view l, std::uint32_t w,
                                                                           std::uint32_t h) override {
    return inner_->create_idle_video_track(l, w, h);
  }
  std::vector<rtc::CodecCapability> sender_capabilities(rtc::MediaKind kind) const override {
    return inner_->sender_capabilities(kind);
  }
  std::uint64_t kept_connection_count() const override { return inner_->kept_connection_count(); }

  // Into the sink of the newest connection.
  void inject(rtc::RtcPeerEvent event);
  std::vector<rtc::IceConfig> configs() const;

 private:
  std::shared_ptr<rtc::RtcFactory> inner_;
  mutable std::mutex mu_;
  rtc::RtcEventSink last_;
  std::vector<rtc::IceConfig> configs_;
};

class LinkPair {
 public:
  // `lower` offers (its id sorts first); both use `ice`, each gathers on its
  // own local addresses.
  explicit LinkPair(rtc::IceConfig ice = {}, std::vector<std::string> lower_addresses = {"127.0.0.1"},
                    std::vector<std::string> upper_addresses = {"127.0.0.1"}, bool media = false);
  ~LinkPair();
  void start();
  // The candidate lines both links handed to the signaling fake.
  std::vector<std::string> candidate_lines() const;

  std::shared_ptr<InjectingFactory> lower_factory, upper_factory;
  std::shared_ptr<LinkContext> lower_ctx, upper_ctx;
  std::unique_ptr<PeerLinkHandle> lower, upper;
  ReportLog lower_log, upper_log;

 private:
  class Wire;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<rtc::native::NativeRtcFactory> native_, native_upper_;
  std::shared_ptr<Wire> to_upper_, to_lower_;
};

}  // namespace qev::session::test
