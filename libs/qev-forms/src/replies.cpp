#include "qev/forms/replies.hpp"

namespace qev::forms {

namespace {

void write_permissions(JsonWriter& w, const CapturePermissions& p) {
  w.begin_object();
  write_json(w.key("microphone"), p.microphone);
  write_json(w.key("camera"), p.camera);
  w.end_object();
}

template <class F>
WriteResult<std::string> write(std::size_t reserve, F&& body) {
  JsonWriter w(reserve);
  body(w);
  return finish(w);
}

struct PreviewWriter {
  JsonWriter& w;
  void operator()(const PreviewPending& p) const {
    w.key("status").string("pending");
    w.key("session_id").u64(p.session_id);
    u64_or_null(w.key("retry_after_ms"), p.retry_after_ms);
  }
  void operator()(const PreviewIdle& p) const {
    w.key("status").string("idle");
    w.key("session_id").u64(p.session_id);
  }
  void operator()(const PreviewFrame& p) const {
    w.key("status").string("frame");
    w.key("session_id").u64(p.session_id);
    w.key("width").u64(p.width);
    w.key("height").u64(p.height);
    w.key("rgba").begin_array();
    for (std::uint8_t byte : p.rgba) w.u64(byte);
    w.end_array();
  }
};

}  // namespace

WriteResult<std::string> to_json(const OvidraCaptureSession& reply) {
  return write(128, [&](JsonWriter& w) {
    w.begin_object();
    w.key("sessionId").u64(reply.sessionId);
    text_or_null(w.key("callId"), reply.callId);
    w.key("permissions");
    write_permissions(w, reply.permissions);
    w.end_object();
  });
}

WriteResult<std::string> to_json(const std::optional<OvidraCapturePhase>& reply) {
  if (!reply) return std::string("null");
  return write(128, [&](JsonWriter& w) {
    w.begin_object();
    w.key("sessionId").u64(reply->sessionId);
    write_json(w.key("phase"), reply->phase);
    w.key("permissions");
    write_permissions(w, reply->permissions);
    w.key("progress").number_or_null(reply->progress);
    text_or_null(w.key("identity"), reply->identity);
    w.end_object();
  });
}

WriteResult<std::string> to_json(const OvidraPreviewStatus& reply) {
  // A frame's bytes are at most four characters each.
  const auto* frame = std::get_if<PreviewFrame>(&reply);
  return write(128 + (frame ? frame->rgba.size() * 4 : 0), [&](JsonWriter& w) {
    w.begin_object();
    std::visit(PreviewWriter{w}, reply);
    w.end_object();
  });
}

WriteResult<std::string> to_json(const QuickInvokeStatus& reply) {
  return write(128, [&](JsonWriter& w) {
    w.begin_object();
    w.key("accelerator").string(reply.accelerator);
    write_json(w.key("state"), reply.state);
    w.end_object();
  });
}

WriteResult<std::string> to_json(const std::optional<UpdateInfo>& reply) {
  if (!reply) return std::string("null");
  return write(128, [&](JsonWriter& w) {
    w.begin_object();
    w.key("rid").u64(reply->rid);
    w.key("currentVersion").string(reply->currentVersion);
    w.key("version").string(reply->version);
    text_or_null(w.key("date"), reply->date);
    text_or_null(w.key("body"), reply->body);
    w.key("rawJson").value(reply->rawJson);
    w.end_object();
  });
}

WriteResult<std::string> to_json(std::span<const ShareSource> sources) {
  return write(128, [&](JsonWriter& w) {
    w.begin_array();
    for (const ShareSource& s : sources) {
      w.begin_object();
      w.key("id").string(s.id);
      w.key("title").string(s.title);
      text_or_null(w.key("appName"), s.appName);
      write_json(w.key("surface"), s.surface);
      w.key("size");
      if (s.size)
        write_json(w, *s.size);
      else
        w.null();
      w.end_object();
    }
    w.end_array();
  });
}

WriteResult<std::string> to_json(const UpdateAvailability& reply) {
  return write(128, [&](JsonWriter& w) {
    w.begin_object();
    text_or_null(w.key("available"), reply.available);
    text_or_null(w.key("notes"), reply.notes);
    w.end_object();
  });
}

std::string to_json(ControlReply reply) {
  return name_json(reply);
}

}  // namespace qev::forms
