#pragma once
// What the application hands to a session start, and the shared record that
// the session task and its peer workers read.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qev/core/settings.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/local_media.hpp"
#include "qev/engine/modules.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/proto/ctl_records.hpp"
#include "qev/rtc/ice_config.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/rtc/remote_media.hpp"

namespace qev::engine {

struct SessionTiming {
  std::chrono::nanoseconds relay_stage_delay = std::chrono::seconds(7);
  std::chrono::nanoseconds peer_operation_timeout = std::chrono::seconds(10);
  // How long the end waits for each peer worker and for the signaling client.
  std::chrono::nanoseconds link_shutdown_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds held_envelope_ttl = std::chrono::seconds(5);
};

// Where a call delivers remote video; implemented by the call service. No
// sink leaves that receiver untapped.
class RemoteVideoSinks {
 public:
  virtual ~RemoteVideoSinks() = default;
  virtual std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view participant_id) = 0;
  virtual std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view participant_id) = 0;
};

// Where a call delivers a participant's received audio (its playout);
// implemented by the call service. The sink given is that peer's received
// audio until its connection is replaced.
class RemoteAudioSinks {
 public:
  virtual ~RemoteAudioSinks() = default;
  virtual std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view participant_id) = 0;
};

struct CameraSize {
  std::uint32_t width = 480;
  std::uint32_t height = 360;
};

// No track, a track the application made, or the error it met making one.
using GivenAudioTrack = std::variant<std::monostate, rtc::AudioTrackPair, rtc::RtcError>;

struct SessionConfig {
  GivenAudioTrack audio_track;
  std::vector<std::pair<std::string, std::string>> contacts;
  std::string room_secret;
  core::Settings settings;
  std::string display_name;
  std::string app_version;
  std::optional<std::string> turn_credential;
  std::optional<core::FileSettings> files;
  SessionTiming timing;
  std::uint64_t max_file_bytes = 268435456;
  bool control = true;
  std::shared_ptr<SignalingConnector> connector;
  // Starts the peer links; without it participants are listed but not connected.
  std::shared_ptr<PeerLinkStarter> peer_links;
  // The contact identity's signer; its public key must match the profile's
  // contact identity handle for the session to present an Ovidra identity.
  std::shared_ptr<const crypto::IdentityKey> contact_signer;
  CameraSize camera_size;
  std::shared_ptr<RemoteVideoSinks> remote_video_sinks;
  std::shared_ptr<RemoteAudioSinks> remote_audio_sinks;
  std::uint64_t peer_connection_budget = 512;
  bool contact_chat = false;
  bool start_muted = false;
  bool camera_on = false;
  // The room is the ad-hoc room this application made shortly before: a full
  // room is then retried for about a minute.
  bool fresh_adhoc_room = false;
};


// The parts of the identity that others need, without the guards.
struct IdentityHandles {
  std::optional<std::string> ovidra_identity;
  std::shared_ptr<const crypto::IdentityKey> identity_key;
  std::shared_ptr<const crypto::RoomKeys> room_keys;
  bool contact_chat = false;
};

using Counters = std::array<std::atomic<std::uint64_t>, kCounterCount>;

// Shared by the session task and its peer workers; read-only after the start
// but for the client slot and the counters.
struct SessionContext {
  std::string participant_id;
  rtc::IceConfig ice;
  proto::Hello local_hello;
  IdentityHandles identity_handles;
  MonotonicInstant started_at;
  SessionTiming timing;
  std::shared_ptr<rtc::RtcFactory> factory;
  std::shared_ptr<LocalMedia> local_media;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<const crypto::IdentityKey> contact_signer;
  std::shared_ptr<RemoteVideoSinks> remote_video_sinks;
  std::shared_ptr<RemoteAudioSinks> remote_audio_sinks;
  std::uint64_t peer_connection_budget = 512;
  bool contact_chat = false;
  std::shared_ptr<EngineClock> clock;

  SignalingClientPtr signaling_client() const {
    std::shared_lock lock(client_mu_);
    return client_;
  }
  void set_signaling_client(SignalingClientPtr client) {
    std::unique_lock lock(client_mu_);
    client_ = std::move(client);
  }
  const std::string& room_id() const { return identity_handles.room_keys->room_id.str(); }

 private:
  mutable std::shared_mutex client_mu_;
  SignalingClientPtr client_;
};

}  // namespace qev::engine
