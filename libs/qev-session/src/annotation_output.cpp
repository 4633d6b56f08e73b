#include "qev/session/annotation_output.hpp"

namespace qev::session {

void send_to_pointer_peers(ModuleContext& ctx, const Bytes& packet) {
  for (const std::string& peer : ctx.peer_ids())
    if (ctx.channel_open(peer, rtc::ChannelKind::Ptr)) ctx.send_pointer_packet(peer, packet);
}

void AnnotationOutput::send_pointer(ModuleContext& ctx, std::optional<proto::StrokePoint> position) {
  if (!annotated) return;
  const SessionTime now = ctx.now();
  if (position) {
    if (!drawing) return;
    if (last_pointer_send && elapsed_since(*last_pointer_send, now) < kAnnotationSpacing) return;
  }
  proto::AnnotationPacket packet;
  if (position) packet.body = proto::Pointer{pointer_sequence, position->x, position->y};
  else packet.body = proto::PointerOff{pointer_sequence};
  ++pointer_sequence;
  auto encoded = packet.encode();
  if (!encoded.ok()) return;
  send_to_pointer_peers(ctx, *encoded);
  last_pointer_send = now;
  events.push_back({AnnotationEvent::PointerMoved{ctx.own_id(), position}});
}

void AnnotationOutput::flush_strokes(ModuleContext& ctx) {
  if (!annotated || strokes.empty()) return;
  const SessionTime now = ctx.now();
  if (last_stroke_send && elapsed_since(*last_stroke_send, now) < kAnnotationSpacing) return;
  LocalStroke& stroke = strokes.front();
  if (!stroke.pending.empty()) {
    proto::Stroke body{stroke.id, stroke.packets_sent, {}};
    while (!stroke.pending.empty() && body.points.size() < proto::STROKE_POINT_LIMIT) {
      body.points.push_back(stroke.pending.front());
      stroke.pending.pop_front();
    }
    ++stroke.packets_sent;
    // A packet that cannot be encoded loses its points.
    if (auto encoded = proto::AnnotationPacket{std::move(body)}.encode(); encoded.ok()) {
      send_to_pointer_peers(ctx, *encoded);
      last_stroke_send = now;
    }
  }
  if (stroke.finished && stroke.pending.empty()) {
    const proto::StrokeEnd end{stroke.id, static_cast<std::uint16_t>(stroke.packets_sent - 1)};
    for (const std::string& peer : ctx.broadcast_ids()) ctx.send_ctl(peer, proto::CtlMessage{end});
    events.push_back({AnnotationEvent::StrokeEnded{ctx.own_id(), stroke.id}});
    strokes.pop_front();
  }
}

void AnnotationOutput::clear_all(ModuleContext& ctx) {
  for (const std::string& peer : ctx.peer_ids()) events.push_back({AnnotationEvent::Cleared{peer}});
  events.push_back({AnnotationEvent::Cleared{ctx.own_id()}});
  remote_strokes.clear();
  remote_pointers.clear();
  strokes.clear();
  last_pointer_send.reset();
  last_stroke_send.reset();
  drawing = false;
  events.push_back({AnnotationEvent::DrawingState{false}});
}

}  // namespace qev::session
