// Pointing and drawing on a shared screen: the gate, the quantized positions
// and the annotation commands handed to the call's session.
#include <cmath>

#include "qev/app/sharing/sharing.hpp"
#include "qev/engine/annotation_module.hpp"

namespace qev::app::sharing {

using tavro::support::Err;
using tavro::support::Ok;

namespace {

std::optional<std::uint16_t> quantize_one(double v) {
  if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
  const float scaled = std::round(static_cast<float>(v) * 65535.0f);
  return static_cast<std::uint16_t>(std::clamp(scaled, 0.0f, 65535.0f));
}

boost::asio::awaitable<Outcome> send_annotation(surface::App& app,
                                                engine::AnnotationRequest::Value value) {
  auto service = calls::Calls::get(app);
  if (!service) co_return Err(std::string(calls::kNotReady));
  auto guard = co_await service.value()->lock();
  auto& call = service.value()->state();
  if (!call.engine) co_return Err(std::string(calls::kNoCall));
  call.engine->send(engine::cmd::Annotation{engine::annotation_command(std::move(value))});
  co_return Ok();
}

}  // namespace

std::optional<std::string_view> annotation_refusal(const state::AppSnapshot& s, bool drawing) {
  const auto stage = s.share.state;
  if (s.join.state != forms::JoinState::InCall || stage == forms::ShareState::Idle ||
      stage == forms::ShareState::Picking || stage == forms::ShareState::Starting)
    return kNothingShared;
  if (drawing && stage == forms::ShareState::Sharing &&
      s.share.surface_policy.hud == forms::HudPolicy::Denied)
    return kDrawingForbidden;
  return std::nullopt;
}

std::optional<proto::StrokePoint> quantize(double x, double y) {
  const auto qx = quantize_one(x), qy = quantize_one(y);
  if (!qx || !qy) return std::nullopt;
  return proto::StrokePoint{*qx, *qy};
}

boost::asio::awaitable<Outcome> annotate(surface::App& app, Annotation a) {
  auto st = app.managed().get<state::AppState>();
  if (!st) co_return Err(std::string(calls::kNotReady));
  const auto snap = st->snapshot();
  engine::AnnotationRequest::Value value;
  if (auto* pen = std::get_if<Annotation::Pen>(&a.value)) {
    if (auto refused = annotation_refusal(snap, pen->on)) co_return Err(std::string(*refused));
    value = engine::annotation_cmd::SetAnnotating{pen->on};
  } else if (auto* pointer = std::get_if<Annotation::Pointer>(&a.value)) {
    if (auto refused = annotation_refusal(snap, pointer->at.has_value()))
      co_return Err(std::string(*refused));
    engine::annotation_cmd::Pointer p;
    if (pointer->at) {
      const auto q = quantize(pointer->at->first, pointer->at->second);
      if (!q) co_return Err(std::string(kBadDrawingPosition));
      p = {1, q->x, q->y};
    }
    value = p;
  } else if (auto* stroke = std::get_if<Annotation::Stroke>(&a.value)) {
    if (auto refused = annotation_refusal(snap, true)) co_return Err(std::string(*refused));
    if (stroke->points.empty() || stroke->points.size() > 32)
      co_return Err(std::string(kBadDrawingPointCount));
    engine::annotation_cmd::StrokePoints out{stroke->sid, {}};
    for (const auto& [x, y] : stroke->points) {
      const auto q = quantize(x, y);
      if (!q) co_return Err(std::string(kBadDrawingPosition));
      out.points.push_back(*q);
    }
    value = std::move(out);
  } else {
    if (auto refused = annotation_refusal(snap, false)) co_return Err(std::string(*refused));
    value = engine::annotation_cmd::StrokeEnd{std::get<Annotation::End>(a.value).sid};
  }
  co_return co_await send_annotation(app, std::move(value));
}

}  // namespace qev::app::sharing
