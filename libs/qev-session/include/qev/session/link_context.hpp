#pragma once
// What every peer link of a session shares, read-only: identities, the ICE
// configuration, the media engine, the signing and signaling services, the
// clock and the counters. The session builds it once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/proto/ctl.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/session/link_clock.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

// Only ever incremented, one atomic add each.
struct LinkCounters {
  std::atomic<std::uint64_t> refused_candidates{0};
  std::atomic<std::uint64_t> candidates_held{0};
  std::atomic<std::uint64_t> hello_sent{0};
  std::atomic<std::uint64_t> resync_sent{0};
  std::atomic<std::uint64_t> refused_connections{0};
  std::atomic<std::uint64_t> refused_messages{0};
};

// The signaling client as the links use it: queue one envelope, never wait.
class EnvelopeSink {
 public:
  virtual ~EnvelopeSink() = default;
  virtual bool send(const proto::Envelope& envelope) = 0;
};

// The session may replace its client; links clone it under the read lock and
// send without it.
class SignalingSlot {
 public:
  void set(std::shared_ptr<EnvelopeSink> sink) {
    std::unique_lock lock(mu_);
    sink_ = std::move(sink);
  }
  std::shared_ptr<EnvelopeSink> get() const {
    std::shared_lock lock(mu_);
    return sink_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<EnvelopeSink> sink_;
};

// The local identity as the links need it.
class LinkSigner {
 public:
  struct Signature {
    std::string pubkey;
    std::string sig;
  };
  virtual ~LinkSigner() = default;
  virtual Signature sign_description(std::string_view peer, proto::DescriptionKind kind,
                                     std::string_view sdp) const = 0;
  // Nothing without a contact card or when signing fails.
  virtual std::optional<proto::ContactBinding> sign_contact_binding(std::string_view peer) const = 0;
};

// Where one peer's remote media goes; owned by the session.
class RemoteMediaSinks {
 public:
  virtual ~RemoteMediaSinks() = default;
  // Attaches the sink of kind 0 (audio), 1 (camera) or 2 (screen) to the
  // receiver of `transceiver`, when the session has one; errors are dropped.
  virtual void attach(rtc::RtcPeer& peer, std::string_view peer_id, std::uint8_t kind,
                      rtc::TransceiverHandle transceiver) = 0;
  // The yes/no answer the media check carries as its first flag.
  virtual bool answers_yes(std::string_view peer_id) = 0;
};

// The audio packet counts and round-trip time of one statistics sample.
struct LinkStats {
  std::uint64_t audio_packets_sent = 0;
  std::uint64_t audio_packets_received = 0;
  std::uint64_t audio_packets_lost = 0;
  std::optional<double> round_trip_seconds;
};

// Takes a statistics sample of a connection; nothing on failure.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual boost::asio::awaitable<std::optional<LinkStats>> sample(rtc::RtcPeer& peer) = 0;
};

// The session's local media as the links use it; the session owns it.
class LinkLocalMedia {
 public:
  virtual ~LinkLocalMedia() = default;
  // Puts the local audio track on the audio transceiver of a new connection.
  virtual void attach_to_peer(rtc::RtcPeer& peer, rtc::TransceiverHandle audio) = 0;
  // The camera transceiver follows the camera's track gate.
  virtual void apply_camera(rtc::RtcPeer& peer, rtc::TransceiverHandle camera) = 0;
  // The three flags the media check reads are all clear.
  virtual bool flags_clear() const = 0;
};

struct LinkContext {
  std::string own_id;
  std::string room_id;
  rtc::IceConfig ice;
  proto::Hello hello;
  std::shared_ptr<const LinkSigner> signer;
  std::shared_ptr<LinkClock> clock;
  Nanos relay_stage_delay = 7 * kSecond;
  Nanos operation_timeout = 10 * kSecond;
  std::shared_ptr<rtc::RtcFactory> media_engine;
  std::shared_ptr<LinkLocalMedia> local_media;  // may be absent
  std::shared_ptr<LinkCounters> counters = std::make_shared<LinkCounters>();
  std::shared_ptr<SignalingSlot> signaling = std::make_shared<SignalingSlot>();
  std::shared_ptr<RemoteMediaSinks> media_sinks;  // may be absent
  std::shared_ptr<StatsSource> stats;             // absent: the connection's own statistics
  std::uint64_t closed_connection_budget = 512;
  bool chat_only = false;
};

}  // namespace qev::session
