/*
 * Plain value records that carry capabilities, parameters and options across the bridge, with no
 * checks of their own. Capabilities come out of the factory, and entries of the same codec type go
 * back in as a transceiver's codec preferences. RtpParameters makes a round trip through a
 * sender's get and set, while the configuration, offer, transceiver and data-channel records only
 * carry requests in. Defaults matter, since a caller fills in just the fields it cares about.
 */
#pragma once
// Plain records exchanged with the backend. An optional WebRTC value travels
// as a has_ flag plus the value; when the bridge reports an absent value the
// flag is false and the value zero or empty, and a value passed in with its
// flag false is ignored.
#include <cstdint>
#include <string>
#include <vector>

#include "rtc_bridge/enums.hpp"

namespace rtc_bridge {

// Held in vectors, so entries keep their order and a repeated key is possible; a lookup has to
// scan.
struct StringKeyValue {
  std::string key;
  std::string value;
};

// One SDP feedback entry: "nack pli" is Nack with has_message_type true and Pli, while plain
// "nack" leaves the flag false.
struct RtcpFeedback {
  RtcpFeedbackType feedback_type = RtcpFeedbackType::Nack;
  bool has_message_type = false;
  RtcpFeedbackMessageType message_type = RtcpFeedbackMessageType::GenericNack;
};

struct RtpCodecCapability {
  std::string mime_type;  // output only
  std::string name;
  MediaType kind = MediaType::Audio;
  bool has_clock_rate = false;
  std::int32_t clock_rate = 0;
  bool has_preferred_payload_type = false;
  std::int32_t preferred_payload_type = 0;
  bool has_num_channels = false;
  std::int32_t num_channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  bool has_preferred_id = false;
  std::int32_t preferred_id = 0;
  bool preferred_encrypt = false;
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<FecMechanism> fec;
};

struct RtpCodecParameters {
  std::string mime_type;  // output only
  std::string name;
  MediaType kind = MediaType::Audio;
  // Has no flag, unlike the capability's preferred payload type, so 0 here is a real payload type
  // and not an absent one.
  std::int32_t payload_type = 0;
  bool has_clock_rate = false;
  std::int32_t clock_rate = 0;
  bool has_num_channels = false;
  std::int32_t num_channels = 0;
  // Reserved: always reported absent, ignored when passed in.
  bool has_reserved_a = false;
  std::int32_t reserved_a = 0;
  bool has_reserved_b = false;
  std::int32_t reserved_b = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
};

struct RtpExtension {
  std::string uri;
  std::int32_t id = 0;
  bool encrypt = false;
};

struct RtpEncodingParameters {
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;
  double bitrate_priority = 1.0;
  Priority network_priority = Priority::Low;
  bool has_max_bitrate_bps = false;
  std::int32_t max_bitrate_bps = 0;
  bool has_min_bitrate_bps = false;
  std::int32_t min_bitrate_bps = 0;
  bool has_max_framerate = false;
  double max_framerate = 0.0;
  bool has_num_temporal_layers = false;
  std::int32_t num_temporal_layers = 0;
  bool has_scale_resolution_down_by = false;
  // The default 0.0 is no usable divisor, so test the flag before dividing by it.
  double scale_resolution_down_by = 0.0;
  bool has_scalability_mode = false;
  std::string scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
};

struct RtcpParameters {
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
};

struct RtpParameters {
  // Ties an update to the get it came from: edit the record get_parameters returned and pass it
  // back whole, as one built from defaults has an empty id here.
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpExtension> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  bool has_degradation_preference = false;
  std::uint32_t degradation_preference = 0;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  // All is 3, so zero-filling this record instead of default-constructing it would select None.
  IceTransportsType ice_transport_type = IceTransportsType::All;
  bool extra_option = false;
};

struct RtcOfferAnswerOptions {
  std::int32_t offer_to_receive_video = -1;
  std::int32_t offer_to_receive_audio = -1;
  bool voice_activity_detection = true;
  bool ice_restart = false;
  bool use_rtp_mux = true;
  bool raw_packetization_for_video = false;
  std::int32_t num_simulcast_layers = 1;
  bool use_obsolete_sctp_sdp = false;
};

struct DataChannelInit {
  bool ordered = true;
  bool has_max_retransmit_time = false;
  std::int32_t max_retransmit_time = 0;
  bool has_max_retransmits = false;
  // Zero is a meaningful limit: with the flag true it means no retransmission, with the flag false
  // no limit is requested.
  std::int32_t max_retransmits = 0;
  std::string protocol;
  bool negotiated = false;
  // Stream 0 is valid, so -1 marks an id not chosen. With 1,024 streams, a negotiated channel can
  // use 0 to 1023.
  std::int32_t id = -1;
  bool has_priority = false;
  Priority priority = Priority::Low;
};

}  // namespace rtc_bridge
