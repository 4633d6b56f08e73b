// Reading control messages: the frame is parsed once into a generic value (a
// member given twice keeps its later value), then the kind's fields are taken
// from it. Any field that does not read makes the message unreadable (Data).
#include <limits>

#include <nlohmann/json.hpp>

#include "json_pull.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/proto/packets.hpp"

namespace qev::proto {

namespace {

using nlohmann::json;
using tavro::support::err;

struct Unreadable {};

const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& required(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) throw Unreadable{};
  return *v;
}

// A JSON integer without fraction, exponent or minus sign. The generic reader
// keeps every integer written with a minus sign as a signed value, so "-0" is
// refused here like any other negative number.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t unsigned_value(const json& v, std::uint64_t max) {
  auto u = as_unsigned(v);
  if (!u || *u > max) throw Unreadable{};
  return *u;
}

std::uint32_t req_u32(const json& obj, std::string_view key) {
  return static_cast<std::uint32_t>(unsigned_value(required(obj, key), 0xFFFFFFFFu));
}
std::uint64_t req_u64(const json& obj, std::string_view key) {
  return unsigned_value(required(obj, key), std::numeric_limits<std::uint64_t>::max());
}

bool bool_value(const json& v) {
  if (!v.is_boolean()) throw Unreadable{};
  return v.get<bool>();
}
bool req_bool(const json& obj, std::string_view key) { return bool_value(required(obj, key)); }
bool flag(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v ? bool_value(*v) : false;
}

const std::string& string_value(const json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get_ref<const std::string&>();
}
const std::string& req_string(const json& obj, std::string_view key) { return string_value(required(obj, key)); }

Uuid req_uuid(const json& obj, std::string_view key) {
  auto u = Uuid::parse(req_string(obj, key));
  if (!u) throw Unreadable{};
  return *u;
}

template <class E, class Parse>
E req_enum(const json& obj, std::string_view key, Parse parse) {
  auto v = parse(req_string(obj, key));
  if (!v) throw Unreadable{};
  return *v;
}

std::vector<json> array_elements(const json& v) {
  if (!v.is_array()) throw Unreadable{};
  return std::vector<json>(v.begin(), v.end());
}

std::array<std::uint8_t, 32> req_bytes32(const json& obj, std::string_view key) {
  const json& v = required(obj, key);
  if (!v.is_array() || v.size() != 32) throw Unreadable{};
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(unsigned_value(v[i], 255));
  return out;
}

Caps read_caps(const json& v) {
  if (!v.is_object()) throw Unreadable{};
  Caps c;
  c.dec = read_codec_list(array_elements(required(v, "dec")));
  if (const json* hw = member(v, "hwEnc"); hw && !hw->is_null()) c.hwEnc = read_codec_list(array_elements(*hw));
  c.cores = req_u32(v, "cores");
  c.files = req_bool(v, "files");
  c.maxFile = req_u64(v, "maxFile");
  c.control = flag(v, "control");
  c.controlHeldSyncV1 = flag(v, "controlHeldSyncV1");
  c.ovidraProofV2 = flag(v, "ovidraProofV2");
  c.recordingConsentV2 = flag(v, "recordingConsentV2");
  return c;
}

// A reason given by name, or by number (0..3; other numbers read as unknown).
template <class E>
E read_reason(const json& v, E (*parse)(std::string_view)) {
  if (v.is_string()) return parse(v.get_ref<const std::string&>());
  if (v.is_number()) {
    auto u = as_unsigned(v);
    return u && *u <= 3 ? static_cast<E>(*u) : E::Unknown;
  }
  throw Unreadable{};
}

CancelBy read_cancel_by(const json& v) {
  if (v.is_string()) {
    if (auto by = parse_cancel_by(v.get_ref<const std::string&>())) return *by;
    throw Unreadable{};
  }
  auto u = as_unsigned(v);
  if (!u || *u > 1) throw Unreadable{};
  return static_cast<CancelBy>(*u);
}

CtlBody read_body(CtlKind kind, const json& o) {
  switch (kind) {
    case CtlKind::Hello:
      return Hello{req_u32(o, "v"), req_string(o, "app"), req_string(o, "ver"), req_string(o, "os"),
                   read_caps(required(o, "caps"))};
    case CtlKind::RecordingRequest:
      return RecordingRequest{req_uuid(o, "round")};
    case CtlKind::RecordingConsent:
      return RecordingConsent{req_uuid(o, "round"), req_bool(o, "accept")};
    case CtlKind::RecordingState: {
      RecordingState m;
      m.round = req_uuid(o, "round");
      m.state = req_enum<RecordingPhase>(o, "state", parse_recording_phase);
      if (member(o, "stopReason"))
        m.stopReason = req_enum<RecordingStopReason>(o, "stopReason", parse_recording_stop_reason);
      auto ids = read_participant_id_list(array_elements(required(o, "consenters")));
      if (!ids) throw Unreadable{};
      m.consenters = std::move(ids).value();
      return m;
    }
    case CtlKind::DecisionUpdate:
      return DecisionUpdate{req_uuid(o, "round"), req_uuid(o, "id"), req_u32(o, "revision"), req_u64(o, "keptAtMs"),
                            req_string(o, "text")};
    case CtlKind::IdentityBind:
      return IdentityBind{ContactBinding{req_string(o, "pubkey"), req_string(o, "sig")}};
    case CtlKind::ContactCard:
      return ContactCard{req_string(o, "pubkey"), req_string(o, "code"), req_string(o, "sig")};
    case CtlKind::OvidraChallenge: {
      OvidraChallenge m;
      m.challenge = req_bytes32(o, "challenge");
      if (const json* r = member(o, "refreshId"); r && !r->is_null())
        m.refreshId = static_cast<std::uint32_t>(unsigned_value(*r, 0xFFFFFFFFu));
      return m;
    }
    case CtlKind::OvidraRefresh:
      return OvidraRefresh{req_u32(o, "requestId")};
    case CtlKind::OvidraProof:
      return OvidraProof{req_bytes32(o, "challenge"), req_string(o, "seed"), req_string(o, "sig")};
    case CtlKind::Resync:
      return Resync{};
    case CtlKind::Reneg:
      return Reneg{};
    case CtlKind::Speaking:
      return Speaking{req_bool(o, "on")};
    case CtlKind::ShareStart: {
      ShareStart m;
      m.id = req_u32(o, "id");
      m.surface = req_enum<ShareSurface>(o, "surface", parse_share_surface);
      m.w = req_u32(o, "w");
      m.h = req_u32(o, "h");
      m.marks = req_enum<Marks>(o, "marks", parse_marks);
      if (const json* c = member(o, "codec"); c && c->is_string()) m.codec = parse_video_codec(c->get_ref<const std::string&>());
      return m;
    }
    case CtlKind::ShareStop:
      return ShareStop{req_u32(o, "id")};
    case CtlKind::SharePause:
      return SharePause{req_u32(o, "id"), req_bool(o, "on")};
    case CtlKind::StrokeEnd:
      return StrokeEnd{req_u32(o, "sid"), static_cast<std::uint16_t>(unsigned_value(required(o, "seq"), 0xFFFF))};
    case CtlKind::Chat:
      return Chat{req_uuid(o, "id"), req_string(o, "text")};
    case CtlKind::FileOffer:
      return FileOffer{req_uuid(o, "tid"), req_string(o, "name"), req_u64(o, "size")};
    case CtlKind::FileAccept:
      return FileAccept{req_uuid(o, "tid")};
    case CtlKind::FileDecline:
      return FileDecline{req_uuid(o, "tid"), read_reason(required(o, "reason"), parse_decline_reason)};
    case CtlKind::FileDone: {
      auto digest = decode_sha256_hex(req_string(o, "sha256"));
      if (!digest) throw Unreadable{};
      return FileDone{req_uuid(o, "tid"), *digest};
    }
    case CtlKind::FileCancel: {
      FileCancel m;
      m.tid = req_uuid(o, "tid");
      m.by = read_cancel_by(required(o, "by"));
      if (const json* r = member(o, "reason"); r && !r->is_null()) m.reason = read_reason(*r, parse_cancel_reason);
      return m;
    }
    case CtlKind::ControlRequest:
      return ControlRequest{req_u32(o, "shareId"), req_uuid(o, "requestId")};
    case CtlKind::ControlCancel:
      return ControlCancel{req_u32(o, "shareId"), req_uuid(o, "requestId")};
    case CtlKind::ControlGranted:
      return ControlGranted{req_u32(o, "shareId"), req_uuid(o, "requestId"), req_u64(o, "generation")};
    case CtlKind::ControlDenied:
      return ControlDenied{req_u32(o, "shareId"), req_uuid(o, "requestId")};
    case CtlKind::ControlRevoked:
      return ControlRevoked{req_u32(o, "shareId"), req_u64(o, "generation")};
  }
  throw Unreadable{};
}

// The version of a hello whose body does not read: an integer of 32 bits other than 1.
std::optional<std::uint32_t> other_hello_version(const json& o) {
  const json* v = member(o, "v");
  if (!v) return std::nullopt;
  auto u = as_unsigned(*v);
  if (!u || *u > 0xFFFFFFFFu || *u == CTL_PROTOCOL_VERSION) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

bool skips_validation(const CtlBody& body) {
  if (const auto* d = std::get_if<FileDecline>(&body)) return d->reason == DeclineReason::Unknown;
  if (const auto* c = std::get_if<FileCancel>(&body)) return c->reason == CancelReason::Unknown;
  return false;
}

}  // namespace

tavro::support::Result<std::vector<core::ParticipantId>, JsonReadError> read_participant_id_list(
    const std::vector<json>& elements) {
  std::vector<core::ParticipantId> ids;
  // Bounded up-front room: one mebibyte of identifiers at most.
  constexpr std::size_t kReserveLimit = (1u << 20) / sizeof(core::ParticipantId);
  ids.reserve(std::min(elements.size(), kReserveLimit));
  for (const auto& e : elements) {
    if (!e.is_string())
      return err(JsonReadError{JsonErrorClass::Data,
                               std::string("invalid type: ") + e.type_name() + ", expected a string", 1, 0});
    auto id = core::ParticipantId::parse(e.get_ref<const std::string&>());
    if (!id) return err(JsonReadError{JsonErrorClass::Data, std::string(core::text(id.error())), 1, 0});
    ids.push_back(std::move(id).value());
  }
  return ids;
}

tavro::support::Result<std::optional<CtlMessage>, ProtocolError> CtlMessage::decode(std::string_view frame) {
  if (frame.empty()) return err(ProtocolError::empty());
  if (frame.size() > CTL_FRAME_LIMIT) return err(ProtocolError::too_large(frame.size(), CTL_FRAME_LIMIT));
  if (impl::nests_deeper_than(frame, CTL_NESTING_LIMIT)) return err(ProtocolError::too_deep(CTL_NESTING_LIMIT));
  auto parsed = impl::parse_json_value(frame);
  if (!parsed) return err(ProtocolError::malformed_json(parsed.error().cls));
  const json& o = parsed.value();
  if (!o.is_object()) return err(ProtocolError::not_object());
  const json* tag = member(o, "t");
  if (!tag || !tag->is_string()) return err(ProtocolError::no_tag());
  auto kind = ctl_kind_from_tag(tag->get_ref<const std::string&>());
  if (!kind) return std::optional<CtlMessage>{};
  CtlMessage message;
  try {
    message.body = read_body(*kind, o);
  } catch (const Unreadable&) {
    if (*kind == CtlKind::Hello) {
      if (auto version = other_hello_version(o)) return std::optional<CtlMessage>{CtlMessage{Hello::version_only(*version)}};
    }
    return err(ProtocolError::malformed_json(JsonErrorClass::Data));
  }
  if (!skips_validation(message.body)) {
    if (auto v = message.validate(); !v) return err(v.error());
  }
  return std::optional<CtlMessage>{std::move(message)};
}

}  // namespace qev::proto
