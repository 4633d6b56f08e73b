// The sections of sharing: the share, the reaction strip and the curtain.
#include "section_write.hpp"

namespace qev::forms {

namespace {

JsonWriter& control_request_or_null(JsonWriter& w, const std::optional<ControlRequest>& r) {
  if (!r) return w.null();
  w.begin_object();
  w.key("peerId").string(r->peer_id);
  w.key("requestId").string(r->request_id);
  return w.end_object();
}

}  // namespace

void write_share(JsonWriter& w, const ShareSnapshot& share) {
  w.key("share").begin_object();
  write_json(w.key("state"), share.state);
  text_or_null(w.key("sharer"), share.sharer);
  w.key("control").begin_object();
  control_request_or_null(w.key("incoming"), share.control.incoming);
  control_request_or_null(w.key("requesting"), share.control.requesting);
  text_or_null(w.key("controller"), share.control.controller);
  text_or_null(w.key("controlling"), share.control.controlling);
  text_or_null(w.key("generation"), share.control.generation);
  w.end_object();
  u64_or_null(w.key("id"), share.id);
  w.key("region");
  if (share.region) {
    w.begin_object();
    w.key("x").number_or_null(share.region->x);
    w.key("y").number_or_null(share.region->y);
    w.key("width").number_or_null(share.region->width);
    w.key("height").number_or_null(share.region->height);
    w.end_object();
  } else {
    w.null();
  }
  w.key("exclusionVerified").boolean(share.exclusion_verified);
  impl::value_or_null(w.key("surface"), share.surface);
  impl::value_or_null(w.key("size"), share.size);
  impl::value_or_null(w.key("tier"), share.tier);
  write_json(w.key("curtain"), share.curtain);
  write_json(w.key("marks"), share.marks);
  write_json(w.key("quality"), share.quality);
  w.key("fps");
  if (share.fps)
    w.number_or_null(*share.fps);
  else
    w.null();
  u64_or_null(w.key("bitrateKbps"), share.bitrate_kbps);
  text_or_null(w.key("codec"), share.codec);
  write_json(w.key("limitedBy"), share.limited_by);
  w.key("surfacePolicy").begin_object();
  write_json(w.key("pill"), share.surface_policy.pill);
  write_json(w.key("hud"), share.surface_policy.hud);
  write_json(w.key("popover"), share.surface_policy.popover);
  w.key("glimtText").boolean(share.surface_policy.glimt_text);
  w.end_object();
  w.end_object();
}

void write_reactions(JsonWriter& w, const ReactionsSnapshot& reactions) {
  w.key("reactions").begin_object();
  w.key("open").boolean(reactions.open);
  write_json(w.key("window"), reactions.window);
  impl::list(w.key("items"), std::span(reactions.items), [](JsonWriter& w, const ReactionItem& r) {
    w.begin_object();
    w.key("id").string(r.id);
    w.key("participantId").string(r.participant_id);
    w.key("emoji").string(r.emoji);
    w.end_object();
  });
  w.end_object();
}

void write_curtain(JsonWriter& w, const CurtainSnapshot& curtain) {
  w.key("curtain").begin_object();
  w.key("enabled").boolean(curtain.enabled);
  impl::list(w.key("apps"), std::span(curtain.apps), [](JsonWriter& w, const CurtainApp& app) {
    w.begin_object();
    write_json(w.key("identity"), app.identity);
    w.key("name").string(app.name);
    w.key("builtin").boolean(app.builtin);
    w.key("running").boolean(app.running);
    w.end_object();
  });
  w.end_object();
}

}  // namespace qev::forms
