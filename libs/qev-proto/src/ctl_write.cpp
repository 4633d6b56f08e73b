// Writing control messages: the tag first, then the kind's fields in order.
#include "json_write.hpp"
#include "overloaded.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/proto/packets.hpp"

namespace qev::proto {

namespace {

using impl::JsonWriter;
using impl::Overloaded;
using tavro::support::err;

void write_codecs(JsonWriter& w, const std::vector<VideoCodec>& codecs) {
  w.begin_array();
  for (auto c : codecs) w.string(text(c));
  w.end_array();
}

void write_bytes32(JsonWriter& w, const std::array<std::uint8_t, 32>& bytes) {
  w.begin_array();
  for (auto b : bytes) w.u64(b);
  w.end_array();
}

void write_fields(JsonWriter& w, const CtlBody& body) {
  std::visit(
      Overloaded{
          [&](const Hello& m) {
            w.key("v").u64(m.v).key("app").string(m.app).key("ver").string(m.ver).key("os").string(m.os);
            w.key("caps").begin_object();
            w.key("dec");
            write_codecs(w, m.caps.dec);
            if (m.caps.hwEnc) {
              w.key("hwEnc");
              write_codecs(w, *m.caps.hwEnc);
            }
            w.key("cores").u64(m.caps.cores).key("files").boolean(m.caps.files).key("maxFile").u64(m.caps.maxFile);
            if (m.caps.control) w.key("control").boolean(true);
            if (m.caps.controlHeldSyncV1) w.key("controlHeldSyncV1").boolean(true);
            if (m.caps.ovidraProofV2) w.key("ovidraProofV2").boolean(true);
            if (m.caps.recordingConsentV2) w.key("recordingConsentV2").boolean(true);
            w.end_object();
          },
          [&](const RecordingRequest& m) { w.key("round").string(m.round.to_string()); },
          [&](const RecordingConsent& m) {
            w.key("round").string(m.round.to_string()).key("accept").boolean(m.accept);
          },
          [&](const RecordingState& m) {
            w.key("round").string(m.round.to_string()).key("state").string(text(m.state));
            if (m.stopReason) w.key("stopReason").string(text(*m.stopReason));
            w.key("consenters").begin_array();
            for (const auto& id : m.consenters) w.string(id.view());
            w.end_array();
          },
          [&](const DecisionUpdate& m) {
            w.key("round").string(m.round.to_string()).key("id").string(m.id.to_string());
            w.key("revision").u64(m.revision).key("keptAtMs").u64(m.keptAtMs).key("text").string(m.text);
          },
          [&](const IdentityBind& m) { w.key("pubkey").string(m.binding.pubkey).key("sig").string(m.binding.sig); },
          [&](const ContactCard& m) {
            w.key("pubkey").string(m.pubkey).key("code").string(m.code).key("sig").string(m.sig);
          },
          [&](const OvidraChallenge& m) {
            w.key("challenge");
            write_bytes32(w, m.challenge);
            if (m.refreshId) w.key("refreshId").u64(*m.refreshId);
          },
          [&](const OvidraRefresh& m) { w.key("requestId").u64(m.requestId); },
          [&](const OvidraProof& m) {
            w.key("challenge");
            write_bytes32(w, m.challenge);
            w.key("seed").string(m.seed).key("sig").string(m.sig);
          },
          [&](const Resync&) {}, [&](const Reneg&) {},
          [&](const Speaking& m) { w.key("on").boolean(m.on); },
          [&](const ShareStart& m) {
            w.key("id").u64(m.id).key("surface").string(text(m.surface)).key("w").u64(m.w).key("h").u64(m.h);
            w.key("marks").string(text(m.marks));
            if (m.codec) w.key("codec").string(text(*m.codec));
          },
          [&](const ShareStop& m) { w.key("id").u64(m.id); },
          [&](const SharePause& m) { w.key("id").u64(m.id).key("on").boolean(m.on); },
          [&](const StrokeEnd& m) { w.key("sid").u64(m.sid).key("seq").u64(m.seq); },
          [&](const Chat& m) { w.key("id").string(m.id.to_string()).key("text").string(m.text); },
          [&](const FileOffer& m) {
            w.key("tid").string(m.tid.to_string()).key("name").string(m.name).key("size").u64(m.size);
          },
          [&](const FileAccept& m) { w.key("tid").string(m.tid.to_string()); },
          [&](const FileDecline& m) { w.key("tid").string(m.tid.to_string()).key("reason").string(text(m.reason)); },
          [&](const FileDone& m) {
            w.key("tid").string(m.tid.to_string()).key("sha256").string(encode_sha256_hex(m.sha256));
          },
          [&](const FileCancel& m) {
            w.key("tid").string(m.tid.to_string()).key("by").string(text(m.by));
            if (m.reason) w.key("reason").string(text(*m.reason));
          },
          [&](const ControlRequest& m) {
            w.key("shareId").u64(m.shareId).key("requestId").string(m.requestId.to_string());
          },
          [&](const ControlCancel& m) {
            w.key("shareId").u64(m.shareId).key("requestId").string(m.requestId.to_string());
          },
          [&](const ControlGranted& m) {
            w.key("shareId").u64(m.shareId).key("requestId").string(m.requestId.to_string());
            w.key("generation").u64(m.generation);
          },
          [&](const ControlDenied& m) {
            w.key("shareId").u64(m.shareId).key("requestId").string(m.requestId.to_string());
          },
          [&](const ControlRevoked& m) { w.key("shareId").u64(m.shareId).key("generation").u64(m.generation); },
      },
      body);
}

// The writer has no text for an unknown reason.
bool has_unwritable_reason(const CtlBody& body) {
  if (const auto* d = std::get_if<FileDecline>(&body)) return d->reason == DeclineReason::Unknown;
  if (const auto* c = std::get_if<FileCancel>(&body)) return c->reason == CancelReason::Unknown;
  return false;
}

}  // namespace

tavro::support::Result<std::string, ProtocolError> CtlMessage::encode() const {
  if (auto v = validate(); !v) return err(v.error());
  if (has_unwritable_reason(body)) return err(ProtocolError::malformed_json(JsonErrorClass::Data));
  JsonWriter w;
  w.begin_object();
  w.key("t").string(text(kind()));
  write_fields(w, body);
  w.end_object();
  if (w.failed()) return err(ProtocolError::malformed_json(JsonErrorClass::Data));
  if (w.size() > CTL_FRAME_LIMIT) return err(ProtocolError::too_large(w.size(), CTL_FRAME_LIMIT));
  return w.take();
}

}  // namespace qev::proto
