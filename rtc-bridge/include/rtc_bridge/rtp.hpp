#pragma once
// Transceivers, senders, receivers and media streams. Each wrapper keeps its
// peer connection alive and holds no state of its own: two wrappers of one
// sender see the same sender.
#include <memory>
#include <string>
#include <vector>

#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/records.hpp"

namespace rtc_bridge {

class RtcRuntime;
class MediaStreamTrack;

namespace impl {
struct PcCore;
struct TransceiverState;
}  // namespace impl

class RtpSender {
 public:
  static std::shared_ptr<RtpSender> make(std::shared_ptr<impl::PcCore> pc,
                                         std::shared_ptr<impl::TransceiverState> state);

  RtpParameters get_parameters();
  // Accepted only with the transaction id of the last get and unchanged
  // encoding count, SSRCs, RTCP settings and header extensions.
  Fallible<tavro::support::Ok> set_parameters(RtpParameters parameters);
  // Replaces the sent track (null stops sending); false when the kind differs.
  bool set_track(const std::shared_ptr<MediaStreamTrack>& track);
  std::shared_ptr<MediaStreamTrack> track() const;

 private:
  RtpSender(std::shared_ptr<impl::PcCore> pc, std::shared_ptr<impl::TransceiverState> state)
      : pc_(std::move(pc)), state_(std::move(state)) {}
  std::shared_ptr<impl::PcCore> pc_;
  std::shared_ptr<impl::TransceiverState> state_;
};

class MediaStream {
 public:
  MediaStream(std::shared_ptr<RtcRuntime> runtime, std::string id)
      : runtime_(std::move(runtime)), id_(std::move(id)) {}
  std::string id() const { return id_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  std::string id_;
};

class RtpReceiver {
 public:
  static std::unique_ptr<RtpReceiver> make_unique(std::shared_ptr<impl::PcCore> pc,
                                                  std::shared_ptr<impl::TransceiverState> state);
  static std::shared_ptr<RtpReceiver> make(std::shared_ptr<impl::PcCore> pc,
                                           std::shared_ptr<impl::TransceiverState> state);

  // The one live wrapper of the received track.
  std::shared_ptr<MediaStreamTrack> track();
  // The remote streams the track belongs to, in the order of the description.
  std::vector<std::shared_ptr<MediaStream>> streams();

 private:
  RtpReceiver(std::shared_ptr<impl::PcCore> pc, std::shared_ptr<impl::TransceiverState> state)
      : pc_(std::move(pc)), state_(std::move(state)) {}
  std::shared_ptr<impl::PcCore> pc_;
  std::shared_ptr<impl::TransceiverState> state_;
};

class RtpTransceiver {
 public:
  static std::shared_ptr<RtpTransceiver> make(std::shared_ptr<impl::PcCore> pc,
                                              std::shared_ptr<impl::TransceiverState> state);

  // Empty until the transceiver takes part in a description.
  std::string mid() const;
  MediaType media_type() const;
  RtpTransceiverDirection direction() const;
  // Fails with "Bad optional access" before any negotiation.
  Fallible<RtpTransceiverDirection> current_direction() const;
  std::shared_ptr<RtpSender> sender();
  std::shared_ptr<RtpReceiver> receiver();
  Fallible<tavro::support::Ok> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs);

  const std::shared_ptr<impl::TransceiverState>& state() const { return state_; }

 private:
  RtpTransceiver(std::shared_ptr<impl::PcCore> pc, std::shared_ptr<impl::TransceiverState> state)
      : pc_(std::move(pc)), state_(std::move(state)) {}
  std::shared_ptr<impl::PcCore> pc_;
  std::shared_ptr<impl::TransceiverState> state_;
};

}  // namespace rtc_bridge
