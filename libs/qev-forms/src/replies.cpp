#include "qev/forms/replies.hpp"

#include <array>
#include <cstring>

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
    // The numbers go in afterwards (append_byte_numbers): a million of them
    // through the writer's general number path takes too long.
    w.key("rgba").begin_array();
    w.end_array();
  }
};

// Appends "n,n,...,n" for the bytes to `out` in place: the string grows
// once to its longest form (four characters a byte) and is cut back to what
// was written.
void append_byte_numbers(std::string& out, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  struct Digits {
    char text[3];
    std::uint8_t length;
  };
  static constexpr auto kDigits = [] {
    std::array<Digits, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      auto& d = t[v];
      if (v >= 100) {
        d = {{char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)}, 3};
      } else if (v >= 10) {
        d = {{char('0' + v / 10), char('0' + v % 10), 0}, 2};
      } else {
        d = {{char('0' + v), 0, 0}, 1};
      }
    }
    return t;
  }();
  const std::size_t head = out.size();
  // Every byte of the grown part is written below or cut off after.
  out.resize(head + bytes.size() * 4);
  char* at = out.data() + head;
  for (const std::uint8_t b : bytes) {
    const auto& d = kDigits[b];
    std::memcpy(at, d.text, 3);
    at += d.length;
    *at++ = ',';
  }
  --at;  // no comma after the last number
  out.resize(static_cast<std::size_t>(at - out.data()));
}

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
  // A frame's bytes are at most four characters each: the buffer is reserved
  // once for all of them and the numbers are written into it in place.
  const auto* frame = std::get_if<PreviewFrame>(&reply);
  auto written = write(128 + (frame ? frame->rgba.size() * 4 : 0), [&](JsonWriter& w) {
    w.begin_object();
    std::visit(PreviewWriter{w}, reply);
    w.end_object();
  });
  // The frame's document ends in "[]}": its numbers go between the brackets.
  if (written && frame && written->ends_with("]}")) {
    written->resize(written->size() - 2);
    append_byte_numbers(*written, frame->rgba);
    written->append("]}");
  }
  return written;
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
