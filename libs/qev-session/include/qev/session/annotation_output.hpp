#pragma once
// The sending side of annotations on a screen share: the local pointer and
// strokes packed into annotation packets for the peers whose pointer channel
// is open, "stroke.end" on the control channel, and the clearing of every
// participant's marks. At most one pointer and one stroke packet per 20 ms.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev/proto/packets.hpp"
#include "qev/session/module_context.hpp"
#include "qev/session/share_rules.hpp"

namespace qev::session {

inline constexpr Nanos kAnnotationSpacing = 20 * kMillisecond;

struct AnnotationEvent {
  struct DrawingState {
    bool on = false;
    bool operator==(const DrawingState&) const = default;
  };
  struct PointerMoved {
    std::string peer;
    std::optional<proto::StrokePoint> position;  // none: the pointer left
    bool operator==(const PointerMoved&) const = default;
  };
  struct StrokeEnded {
    std::string peer;
    std::uint32_t stroke = 0;
    bool operator==(const StrokeEnded&) const = default;
  };
  struct Cleared {
    std::string peer;
    bool operator==(const Cleared&) const = default;
  };
  std::variant<DrawingState, PointerMoved, StrokeEnded, Cleared> value;
  bool operator==(const AnnotationEvent&) const = default;
};

struct LocalStroke {
  std::uint32_t id = 0;
  std::deque<proto::StrokePoint> pending;
  std::uint16_t packets_sent = 0;
  bool finished = false;
};

struct AnnotationOutput {
  std::optional<ShareKey> annotated;
  bool drawing = false;
  std::uint16_t pointer_sequence = 0;
  std::optional<SessionTime> last_pointer_send;
  std::deque<LocalStroke> strokes;
  std::optional<SessionTime> last_stroke_send;
  // The peers' marks as the receiving side keeps them.
  std::map<std::string, std::vector<proto::Stroke>, std::less<>> remote_strokes;
  std::map<std::string, proto::StrokePoint, std::less<>> remote_pointers;
  std::vector<AnnotationEvent> events;

  // A pointer move, or the pointer leaving the surface (no position).
  void send_pointer(ModuleContext& ctx, std::optional<proto::StrokePoint> position);
  // Sends at most one stroke packet and ends at most one finished stroke.
  void flush_strokes(ModuleContext& ctx);
  void clear_all(ModuleContext& ctx);
};

// One copy of the packet to every peer whose pointer channel is open.
void send_to_pointer_peers(ModuleContext& ctx, const Bytes& packet);

}  // namespace qev::session
