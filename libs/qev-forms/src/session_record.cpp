#include "qev/forms/session_record.hpp"

#include <array>
#include <limits>

#include "recording_read.hpp"
#include "tavro/support/json_reader.hpp"

namespace qev::forms {

using tavro::support::PullReader;
using tavro::support::RecordShape;

SessionRecord SessionRecord::started(std::string call_uuid, std::string t0_iso, std::string room_id,
                                     std::vector<std::string> consenters) {
  SessionRecord s;
  s.call_uuid = std::move(call_uuid);
  s.t0_iso = std::move(t0_iso);
  s.room_id = std::move(room_id);
  s.consenters = std::move(consenters);
  return s;
}

JsonWriter& write_json(JsonWriter& w, const TrackEntry& t) {
  w.begin_object();
  w.key("file").string(t.file);
  w.key("participant").string(t.participant);
  w.key("pubkey").string(t.pubkey);
  w.key("displayName").string(t.display_name);
  w.key("local").boolean(t.local);
  return w.end_object();
}

WriteResult<std::string> session_json(const SessionRecord& s) {
  JsonWriter w(tavro::support::JsonWriterOptions{.indent = 2});
  w.begin_object();
  w.key("version").u64(s.version);
  w.key("callUuid").string(s.call_uuid);
  w.key("t0Iso").string(s.t0_iso);
  w.key("roomId").string(s.room_id);
  w.key("consenters").begin_array();
  for (const auto& c : s.consenters) w.string(c);
  w.end_array();
  w.key("tracks").begin_array();
  for (const auto& t : s.tracks) write_json(w, t);
  w.end_array();
  w.key("stage").string(EnumForm<SessionStage>::names.text(s.stage));
  if (s.duration_ms)
    w.key("durationMs").i64(*s.duration_ms);
  else
    w.key("durationMs").null();
  w.key("droppedChunks").u64(s.dropped_chunks);
  write_chat_messages(w, "chat", std::span<const CallChatMessage>(s.chat));
  write_recipients(w, s.recipients);
  write_videos(w, s.videos);
  w.key("awaitsResult").boolean(s.awaits_result);
  write_result(w, s.result);
  w.end_object();
  return finish(w);
}

namespace {

using impl::kI64Max;
using impl::kI64Min;
using impl::kU64Max;
using impl::read_list;
using impl::read_texts;
using impl::Shape;

TrackEntry read_track(PullReader& r) {
  static constexpr Shape<5> kShape{{"file", "participant", "pubkey", "displayName", "local"},
                                   {true, true, true, true, true}};
  TrackEntry t;
  r.read_record(kShape.shape("struct TrackEntry", "struct TrackEntry with 5 elements"),
                [&](std::size_t i) {
                  switch (i) {
                    case 0:
                      t.file = r.read_string();
                      break;
                    case 1:
                      t.participant = r.read_string();
                      break;
                    case 2:
                      t.pubkey = r.read_string();
                      break;
                    case 3:
                      t.display_name = r.read_string();
                      break;
                    default:
                      t.local = r.read_bool();
                      break;
                  }
                });
  return t;
}

}  // namespace

namespace impl {

CallChatAttachment read_attachment(PullReader& r) {
  static constexpr Shape<5> kShape{
      {"id", "payloadReference", "originalName", "mediaType", "byteCount"},
      {true, true, true, false, false}};
  CallChatAttachment a;
  r.read_record(
      kShape.shape("struct CallChatAttachment", "struct CallChatAttachment with 5 elements"),
      [&](std::size_t i) {
        switch (i) {
          case 0:
            a.id = r.read_string();
            break;
          case 1:
            a.payload_reference = r.read_string();
            break;
          case 2:
            a.original_name = r.read_string();
            break;
          case 3:
            if (!r.take_null()) a.media_type = r.read_string();
            break;
          default:
            if (!r.take_null()) a.byte_count = r.read_signed(kI64Min, kI64Max, "i64");
            break;
        }
      });
  return a;
}

CallChatMessage read_message(PullReader& r) {
  static constexpr Shape<8> kShape{
      {"id", "timestampMs", "sentAt", "senderId", "senderName", "text", "links", "attachments"},
      {true, true, true, true, true, true, true, true}};
  CallChatMessage m;
  r.read_record(kShape.shape("struct CallChatMessage", "struct CallChatMessage with 8 elements"),
                [&](std::size_t i) {
                  switch (i) {
                    case 0:
                      m.id = r.read_string();
                      break;
                    case 1:
                      m.timestamp_ms = r.read_signed(kI64Min, kI64Max, "i64");
                      break;
                    case 2:
                      m.sent_at = r.read_string();
                      break;
                    case 3:
                      m.sender_id = r.read_string();
                      break;
                    case 4:
                      m.sender_name = r.read_string();
                      break;
                    case 5:
                      m.text = r.read_string();
                      break;
                    case 6:
                      m.links = read_texts(r);
                      break;
                    default:
                      m.attachments = read_list<CallChatAttachment>(r, read_attachment);
                      break;
                  }
                });
  return m;
}

CallVideo read_video(PullReader& r) {
  static constexpr Shape<3> kShape{{"file", "displayName", "startedAt"}, {true, true, true}};
  CallVideo v;
  auto shape = kShape.shape("struct CallVideo", "struct CallVideo with 3 elements");
  shape.deny_unknown = true;
  r.read_record(shape, [&](std::size_t i) {
    auto text = r.read_string();
    (i == 0 ? v.file : i == 1 ? v.display_name : v.started_at) = std::move(text);
  });
  return v;
}

}  // namespace impl

namespace {

using impl::read_attachment;
using impl::read_message;

Recipient read_recipient(PullReader& r) {
  static constexpr Shape<3> kShape{{"identity", "name", "delivered"}, {true, true, true}};
  Recipient out;
  r.read_record(kShape.shape("struct Recipient", "struct Recipient with 3 elements"),
                [&](std::size_t i) {
                  if (i == 2)
                    out.delivered = r.read_bool();
                  else
                    (i == 0 ? out.identity : out.name) = r.read_string();
                });
  return out;
}

ResultStamp read_stamp(PullReader& r) {
  static constexpr Shape<2> kShape{{"len", "modifiedMs"}, {true, true}};
  ResultStamp s;
  r.read_record(kShape.shape("struct ResultStamp", "struct ResultStamp with 2 elements"),
                [&](std::size_t i) {
                  if (i == 0)
                    s.len = r.read_unsigned(kU64Max, "u64");
                  else
                    s.modified_ms = r.read_signed(kI64Min, kI64Max, "i64");
                });
  return s;
}

SessionRecord read_session_record(PullReader& r) {
  // The array form needs the first nine values; the last five may be left out.
  static constexpr Shape<14> kShape{
      {"version", "callUuid", "t0Iso", "roomId", "consenters", "tracks", "stage", "durationMs",
       "droppedChunks", "chat", "recipients", "videos", "awaitsResult", "result"},
      {true, true, true, true, true, true, true, false, true, false, false, false, false, false}};
  static constexpr std::array<bool, 14> kPositional{true, true, true,  true,  true,  true,  true,
                                                    true, true, false, false, false, false, false};
  SessionRecord s;
  s.awaits_result = false;  // the default of a record that leaves it out
  RecordShape shape = kShape.shape("struct Session", "struct Session with 14 elements");
  shape.positional_required = kPositional;
  r.read_record(shape, [&](std::size_t i) {
    switch (i) {
      case 0:
        s.version = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32"));
        break;
      case 1:
        s.call_uuid = r.read_string();
        break;
      case 2:
        s.t0_iso = r.read_string();
        break;
      case 3:
        s.room_id = r.read_string();
        break;
      case 4:
        s.consenters = read_texts(r);
        break;
      case 5:
        s.tracks = read_list<TrackEntry>(r, read_track);
        break;
      case 6:
        s.stage = static_cast<SessionStage>(r.read_unit_variant(EnumForm<SessionStage>::names));
        break;
      case 7:
        if (!r.take_null()) s.duration_ms = r.read_signed(kI64Min, kI64Max, "i64");
        break;
      case 8:
        s.dropped_chunks = r.read_unsigned(kU64Max, "u64");
        break;
      case 9:
        s.chat = read_list<CallChatMessage>(r, read_message);
        break;
      case 10:
        s.recipients = read_list<Recipient>(r, read_recipient);
        break;
      case 11:
        s.videos = read_list<CallVideo>(r, [](PullReader& r) { return impl::read_video(r); });
        break;
      case 12:
        s.awaits_result = r.read_bool();
        break;
      default:
        if (!r.take_null()) s.result = read_stamp(r);
        break;
    }
  });
  return s;
}

}  // namespace

tavro::support::Result<SessionRecord, std::string> read_session(std::string_view text) {
  auto read = tavro::support::run_reader<SessionRecord>(text, read_session_record);
  if (!read) return tavro::support::err(std::move(read).error().message);
  return std::move(read).value();
}

}  // namespace qev::forms
