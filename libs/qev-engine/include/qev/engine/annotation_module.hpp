#pragma once
// Pointers and pen strokes drawn over the current share: the local ones go to
// every peer as annotation packets (at most one pointer and one points packet
// per 20 ms), the peers' ones are taken within fixed bounds (32 points a
// packet, 4,000 a stroke, 64 strokes a sender) and forgotten when stale.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qev/engine/modules.hpp"
#include "qev/proto/packets.hpp"
#include "qev/session/annotation_output.hpp"

namespace qev::engine {

inline constexpr std::uint32_t kStrokePointLimit = 4000;
inline constexpr std::size_t kStrokesKept = 64;
inline constexpr std::uint64_t kPointerExpiry = 1'500'000'000;
inline constexpr std::uint64_t kStrokeExpiry = 8'000'000'000;

namespace annotation_cmd {
struct SetTarget {
  std::optional<std::string> sharer;  // none: no share is annotated
  std::uint32_t generation = 0;
};
struct SetAnnotating {
  bool on = false;
};
struct Pointer {
  std::uint16_t visible = 0;  // 1 shows, anything else hides
  std::uint16_t x = 0, y = 0;
};
struct StrokePoints {
  std::uint32_t stroke = 0;
  std::vector<proto::StrokePoint> points;
};
struct StrokeEnd {
  std::uint32_t stroke = 0;
};
}  // namespace annotation_cmd

// The body of `cmd::Annotation`.
struct AnnotationRequest final : ModuleRecord {
  using Value = std::variant<annotation_cmd::SetTarget, annotation_cmd::SetAnnotating,
                             annotation_cmd::Pointer, annotation_cmd::StrokePoints,
                             annotation_cmd::StrokeEnd>;
  explicit AnnotationRequest(Value v) : value(std::move(v)) {}
  Value value;
};
AnnotationCommand annotation_command(AnnotationRequest::Value value);

// What the annotation module reports, carried by `ev::Annotation`.
struct AnnotationEvent final : ModuleRecord {
  struct AnnotatingChanged {
    bool on = false;
    bool operator==(const AnnotatingChanged&) const = default;
  };
  struct PointerChanged {
    std::string participant;
    bool visible = false;
    std::uint16_t x = 0, y = 0;
    bool operator==(const PointerChanged&) const = default;
  };
  struct StrokePointsAdded {
    std::string participant;
    std::uint32_t stroke = 0;
    std::uint16_t chunk = 0;
    std::vector<proto::StrokePoint> points;
    bool operator==(const StrokePointsAdded&) const = default;
  };
  struct StrokeEnded {
    std::string participant;
    std::uint32_t stroke = 0;
    bool operator==(const StrokeEnded&) const = default;
  };
  struct StrokesCleared {
    std::string participant;
    bool operator==(const StrokesCleared&) const = default;
  };
  using Value = std::variant<AnnotatingChanged, PointerChanged, StrokePointsAdded, StrokeEnded,
                             StrokesCleared>;
  explicit AnnotationEvent(Value v) : value(std::move(v)) {}
  Value value;
};

class AnnotationModule final : public AnnotationModuleSlot {
 public:
  void on_peer_notice(Step& step, const PeerNotice& notice) override;
  void on_command(Step& step, const AnnotationCommand& command) override;
  // stroke.end only.
  void on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) override;
  void on_tick(Step& step) override;
  void on_channel_data(Step& step, const std::string& sender, ModuleBytes packet) override;
  std::optional<session::SessionTime> next_deadline() const override;

  std::size_t remote_strokes() const { return strokes_.size(); }
  std::size_t local_strokes() const { return out_.strokes.size(); }

 private:
  struct RemotePointer {
    bool visible = false;
    std::optional<std::uint16_t> seq;
    std::uint64_t updated = 0;
  };
  struct RemoteStroke {
    bool ended = false;
    std::uint32_t total = 0;
    std::optional<std::uint16_t> last_chunk;
    // The last chunk that stroke.end announced before it arrived itself.
    std::optional<std::uint16_t> final_chunk;
    std::uint64_t updated = 0;
  };

  void clear(Step& step);
  void flush(Step& step);
  // Moves the output's events to the step, in order.
  void drain(Step& step);
  void stroke_points(Step& step, const annotation_cmd::StrokePoints& c);
  void remote_points(Step& step, const std::string& sender, const proto::Stroke& s);
  std::size_t held_strokes(const std::string& sender) const;

  session::AnnotationOutput out_;
  std::map<std::uint32_t, std::uint32_t> local_totals_;  // points taken per local stroke
  std::map<std::string, RemotePointer> pointers_;
  std::map<std::pair<std::string, std::uint32_t>, RemoteStroke> strokes_;
};

}  // namespace qev::engine
