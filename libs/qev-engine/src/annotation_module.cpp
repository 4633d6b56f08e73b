// The annotation module: the session library's annotation output for the
// local pointer and strokes, and the bounded record of the peers' ones.
#include "qev/engine/annotation_module.hpp"

#include <algorithm>

#include "host_context.hpp"

namespace qev::engine {

namespace {

using E = AnnotationEvent;

// a follows b in 16-bit serial order.
bool newer(std::uint16_t a, std::uint16_t b) {
  // The difference is taken modulo 65536 and read as signed, so order survives wraparound: a = 2,
  // b = 65535 gives 3, newer. Equal numbers give 0 and count as not newer, which is how repeats
  // are dropped.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

template <class T>
ModulePayload annotation_event(T value) {
  return std::make_shared<AnnotationEvent>(std::move(value));
}

// Incoming packets and stroke ends pass this check, so an id outside the live list leaves no
// pointer or stroke record behind.
bool is_peer(ModuleHost& host, const std::string& id) {
  const auto peers = host.live_peers();
  return std::find(peers.begin(), peers.end(), id) != peers.end();
}

}  // namespace

AnnotationCommand annotation_command(AnnotationRequest::Value value) {
  return AnnotationCommand{std::make_shared<AnnotationRequest>(std::move(value))};
}

// Calls on out_ leave their events in its own list; this turns them into module events in the same
// order. The list is emptied afterwards, or the next drain would report them again.
void AnnotationModule::drain(Step& step) {
  for (auto& e : out_.events) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          using S = session::AnnotationEvent;
          if constexpr (std::is_same_v<T, S::DrawingState>) {
            step.push(annotation_event(E::AnnotatingChanged{v.on}));
          } else if constexpr (std::is_same_v<T, S::PointerMoved>) {
            step.push(annotation_event(E::PointerChanged{
                v.peer, v.position.has_value(), v.position ? v.position->x : std::uint16_t{0},
                v.position ? v.position->y : std::uint16_t{0}}));
          } else if constexpr (std::is_same_v<T, S::StrokeEnded>) {
            step.push(annotation_event(E::StrokeEnded{v.peer, v.stroke}));
          } else {
            step.push(annotation_event(E::StrokesCleared{v.peer}));
          }
        },
        e.value);
  }
  out_.events.clear();
}

// Forgets local and remote drawing alike but leaves out_.annotated alone: the callers change the
// target afterwards, so the clearing still runs with the old one in place.
void AnnotationModule::clear(Step& step) {
  impl::HostContext ctx(step.host);
  out_.clear_all(ctx);
  pointers_.clear();
  strokes_.clear();
  local_totals_.clear();
  drain(step);
}

void AnnotationModule::flush(Step& step) {
  impl::HostContext ctx(step.host);
  out_.flush_strokes(ctx);
  // A point count lives as long as its stroke is listed in out_.strokes, which keeps the map no
  // larger than that list.
  std::erase_if(local_totals_, [&](const auto& t) {
    return std::none_of(out_.strokes.begin(), out_.strokes.end(),
                        [&](const session::LocalStroke& s) { return s.id == t.first; });
  });
  drain(step);
}

// A body that is no AnnotationRequest is ignored. Each request ends by draining or flushing
// wherever it used out_, so the resulting events leave in the same step.
void AnnotationModule::on_command(Step& step, const AnnotationCommand& command) {
  const auto* request = dynamic_cast<const AnnotationRequest*>(command.body.get());
  if (!request) return;
  impl::HostContext ctx(step.host);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, annotation_cmd::SetTarget>) {
          std::optional<session::ShareKey> target;
          if (c.sharer) target = session::ShareKey{*c.sharer, c.generation};
          // Naming the current target again must not wipe what is drawn on it, so this returns
          // before clear. A command without a sharer gives an empty target and ends annotating.
          if (target == out_.annotated) return;
          clear(step);
          out_.annotated = std::move(target);
        } else if constexpr (std::is_same_v<T, annotation_cmd::SetAnnotating>) {
          if (c.on) {
            if (!out_.annotated || out_.drawing) return;
            out_.drawing = true;
            step.push(annotation_event(E::AnnotatingChanged{true}));
            return;
          }
          if (!out_.drawing) return;
          // Order matters when drawing is switched off: the pointer is hidden and the open strokes
          // are finished first, the drained events go out before AnnotatingChanged, and the flush
          // then sends what the strokes still hold. Anything it leaves waiting is picked up by
          // later ticks.
          out_.send_pointer(ctx, std::nullopt);
          for (auto& s : out_.strokes) s.finished = true;
          out_.drawing = false;
          drain(step);
          step.push(annotation_event(E::AnnotatingChanged{false}));
          flush(step);
        } else if constexpr (std::is_same_v<T, annotation_cmd::Pointer>) {
          if (!out_.annotated) return;
          // Exactly 1 shows the pointer; any other value hides it.
          if (c.visible == 1)
            out_.send_pointer(ctx, proto::StrokePoint{c.x, c.y});
          else
            out_.send_pointer(ctx, std::nullopt);
          drain(step);
        } else if constexpr (std::is_same_v<T, annotation_cmd::StrokePoints>) {
          stroke_points(step, c);
        } else {
          // Finishing a stroke closes it for further points, while those already pending still go
          // out through flush. An unknown id changes nothing.
          for (auto& s : out_.strokes)
            if (s.id == c.stroke) s.finished = true;
          flush(step);
        }
      },
      request->value);
}

// Two limits apply: STROKE_POINT_LIMIT bounds one command, kStrokePointLimit the whole stroke. A
// batch that breaks either is refused whole, not cut down.
void AnnotationModule::stroke_points(Step& step, const annotation_cmd::StrokePoints& c) {
  if (!out_.drawing || !out_.annotated || c.points.empty() ||
      c.points.size() > proto::STROKE_POINT_LIMIT)
    return;
  auto it = std::find_if(out_.strokes.begin(), out_.strokes.end(),
                         [&](const session::LocalStroke& s) { return s.id == c.stroke; });
  if (it == out_.strokes.end()) {
    // The limit applies to new strokes alone; points for a stroke already listed still get through
    // when the list is full.
    if (out_.strokes.size() >= kStrokesKept) return;
    out_.strokes.push_back(session::LocalStroke{c.stroke, {}, 0, false});
    it = std::prev(out_.strokes.end());
  }
  std::uint32_t& total = local_totals_[c.stroke];
  if (it->finished || total + c.points.size() > kStrokePointLimit) return;
  total += static_cast<std::uint32_t>(c.points.size());
  it->pending.insert(it->pending.end(), c.points.begin(), c.points.end());
  // The local user's points are reported at once, not when they are sent. This must come before
  // flush, which may change the stroke list and so leave the iterator dangling.
  step.push(annotation_event(
      E::StrokePointsAdded{step.host.local_id(), c.stroke, it->packets_sent, c.points}));
  flush(step);
}

void AnnotationModule::on_channel_data(Step& step, const std::string& sender, ModuleBytes packet) {
  auto decoded = proto::AnnotationPacket::decode(packet);
  if (!decoded.ok() || !decoded->has_value() || !out_.annotated || !is_peer(step.host, sender))
    return;
  const std::uint64_t now = step.host.now();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, proto::Stroke>) {
          remote_points(step, sender, p);
        } else {
          RemotePointer& ptr = pointers_[sender];
          // Shown and hidden pointers share one sequence per sender, so a position overtaken by a
          // later hide cannot bring the pointer back. The first packet from a sender has nothing
          // to compare with and is taken.
          if (ptr.seq && !newer(p.seq, *ptr.seq)) return;
          ptr.seq = p.seq;
          ptr.updated = now;
          if constexpr (std::is_same_v<T, proto::Pointer>) {
            ptr.visible = true;
            step.push(annotation_event(E::PointerChanged{sender, true, p.x, p.y}));
          } else {
            ptr.visible = false;
            step.push(annotation_event(E::PointerChanged{sender, false, 0, 0}));
          }
        }
      },
      (*decoded)->body);
}

// Adds one chunk of a peer's stroke. A chunk that is refused changes neither the counters nor the
// expiry time of a stroke already held.
void AnnotationModule::remote_points(Step& step, const std::string& sender,
                                     const proto::Stroke& s) {
  auto it = strokes_.find({sender, s.sid});
  if (it == strokes_.end()) {
    if (held_strokes(sender) >= kStrokesKept) return;
    it = strokes_.emplace(std::pair{sender, s.sid}, RemoteStroke{}).first;
  }
  RemoteStroke& r = it->second;
  // stroke.end travels on another channel and may overtake points: until the
  // chunk it named comes, the chunks up to it still count.
  const bool owed = r.final_chunk && (s.seq == *r.final_chunk || newer(*r.final_chunk, s.seq));
  // Example: chunk 5 is the last one here and the end names 7. Chunks 6 and 7 are still owed and
  // are taken; 7 clears final_chunk, so a chunk 8 is refused. If 7 overtakes 6, the next check
  // drops 6 as old.
  if ((r.ended && !owed) || r.total + s.points.size() > kStrokePointLimit) return;
  if (r.last_chunk && !newer(s.seq, *r.last_chunk)) return;
  r.last_chunk = s.seq;
  if (r.final_chunk == s.seq) r.final_chunk.reset();
  r.total += static_cast<std::uint32_t>(s.points.size());
  r.updated = step.host.now();
  step.push(annotation_event(E::StrokePointsAdded{sender, s.sid, s.seq, s.points}));
}

// Ended strokes count too until they expire, so a sender gets room for new ones through expiry, by
// leaving or by a clear.
std::size_t AnnotationModule::held_strokes(const std::string& sender) const {
  return static_cast<std::size_t>(std::count_if(
      strokes_.begin(), strokes_.end(), [&](const auto& e) { return e.first.first == sender; }));
}

void AnnotationModule::on_ctl(Step& step, const std::string& sender,
                              const proto::CtlMessage& message) {
  const auto* end = std::get_if<proto::StrokeEnd>(&message.body);
  if (!end || !out_.annotated || !is_peer(step.host, sender)) return;
  auto it = strokes_.find({sender, end->sid});
  if (it == strokes_.end()) {
    // The points travel on another channel: the end can come before all of
    // them, and the chunk it names still counts when it comes.
    if (held_strokes(sender) >= kStrokesKept) return;
    it = strokes_.emplace(std::pair{sender, end->sid}, RemoteStroke{}).first;
    // Starts the expiry time, since on_tick judges the entry by it even if no points ever come.
    it->second.updated = step.host.now();
  }
  if (it->second.ended) return;
  RemoteStroke& r = it->second;
  // With chunk 5 as the last one, an end naming 5 closes the stroke with nothing owed, one naming
  // 7 leaves 6 and 7 owed, and one naming 3 is stale and ignored. If no chunk has come yet, the
  // named one is owed.
  if (r.last_chunk != end->seq) {
    if (r.last_chunk && !newer(end->seq, *r.last_chunk)) return;
    r.final_chunk = end->seq;  // its points are still on their way
  }
  r.ended = true;
  // Reported at once even when chunks are owed, so a receiver can get StrokePointsAdded for this
  // stroke after its StrokeEnded.
  step.push(annotation_event(E::StrokeEnded{sender, end->sid}));
}

void AnnotationModule::on_peer_notice(Step& step, const PeerNotice& notice) {
  if (!notice.peer_left()) return;
  pointers_.erase(notice.peer);
  std::erase_if(strokes_, [&](const auto& e) { return e.first.first == notice.peer; });
  step.push(annotation_event(E::StrokesCleared{notice.peer}));
  // When the sharer leaves there is nothing left to annotate: everything is cleared, then the
  // target is dropped, and incoming annotations are ignored until a new one is set.
  if (out_.annotated && out_.annotated->sharer == notice.peer) {
    clear(step);
    out_.annotated.reset();
  }
}

void AnnotationModule::on_tick(Step& step) {
  const std::uint64_t now = step.host.now();
  // An expired pointer is hidden but its entry stays, so its sequence number still rejects late
  // packets.
  for (auto& [peer, p] : pointers_)
    if (p.visible && session::elapsed_since(p.updated, now) >= kPointerExpiry) {
      p.visible = false;
      step.push(annotation_event(E::PointerChanged{peer, false, 0, 0}));
    }
  // Strokes expire without an event; this only ends the record kept here and frees room under the
  // sender's limit.
  std::erase_if(strokes_, [&](const auto& e) {
    return session::elapsed_since(e.second.updated, now) >= kStrokeExpiry;
  });
  flush(step);
}

// The earliest time at which on_tick has work, or nothing when idle. Its cases must match what
// on_tick does, or an expiry or a waiting send would come late.
std::optional<session::SessionTime> AnnotationModule::next_deadline() const {
  std::optional<std::uint64_t> best;
  auto take = [&](std::uint64_t t) { best = best ? std::min(*best, t) : t; };
  if (out_.annotated && !out_.strokes.empty()) {
    const auto& oldest = out_.strokes.front();
    // The first listed stroke alone decides the sending time: the last send plus the spacing, or
    // 0, meaning at once, when nothing was sent before.
    if (!oldest.pending.empty() || oldest.finished)
      take(out_.last_stroke_send
               ? session::after(*out_.last_stroke_send, session::kAnnotationSpacing)
               : 0);
  }
  for (const auto& [peer, p] : pointers_)
    if (p.visible) take(session::after(p.updated, kPointerExpiry));
  for (const auto& [key, s] : strokes_) take(session::after(s.updated, kStrokeExpiry));
  return best;
}

}  // namespace qev::engine
