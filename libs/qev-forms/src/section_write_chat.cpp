// The sections of the in-call chat, transfers, recording and updates.
#include "section_write.hpp"

namespace qev::forms {

// Adds the "chat" member to an object the caller has open. An empty chat still has all its keys,
// with messages as [].
void write_chat(JsonWriter& w, const ChatSnapshot& chat) {
  w.key("chat").begin_object();
  w.key("open").boolean(chat.open);
  impl::list(w.key("messages"), std::span(chat.messages), [](JsonWriter& w, const ChatMessage& m) {
    w.begin_object();
    w.key("id").string(m.id);
    w.key("senderId").string(m.sender_id);
    w.key("senderName").string(m.sender_name);
    w.key("text").string(m.text);
    // Written as a signed number, unlike the unread count below.
    w.key("at").i64(m.at);
    w.key("mine").boolean(m.mine);
    w.key("system").boolean(m.system);
    text_or_null(w.key("recordingPath"), m.recording_path);
    text_or_null(w.key("transferId"), m.transfer_id);
    w.end_object();
  });
  w.key("unread").u64(chat.unread);
  // The key is written once, ahead of the test, and each branch then supplies exactly one value
  // for it: an object or null.
  w.key("glimt");
  if (chat.glimt) {
    w.begin_object();
    w.key("messageId").string(chat.glimt->message_id);
    w.key("senderName").string(chat.glimt->sender_name);
    w.key("text").string(chat.glimt->text);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Each transfer carries its own state and byte count and, nested in it, those of each peer. The
// two levels are written separately: nothing here adds up the peers or checks them against the
// transfer.
void write_transfers(JsonWriter& w, std::span<const TransferSnapshot> transfers) {
  impl::list(w.key("transfers"), transfers, [](JsonWriter& w, const TransferSnapshot& t) {
    w.begin_object();
    w.key("tid").string(t.tid);
    write_json(w.key("direction"), t.direction);
    w.key("name").string(t.name);
    w.key("size").u64(t.size);
    write_json(w.key("state"), t.state);
    w.key("bytes").u64(t.bytes);
    text_or_null(w.key("error"), t.error);
    text_or_null(w.key("finalPath"), t.final_path);
    // The w of the inner function hides the outer one but is the same writer, so the peers land
    // inside the current transfer.
    impl::list(w.key("peers"), std::span(t.peers), [](JsonWriter& w, const TransferPeer& p) {
      w.begin_object();
      w.key("peerId").string(p.peer_id);
      write_json(w.key("state"), p.state);
      w.key("bytes").u64(p.bytes);
      w.end_object();
    });
    w.key("at").i64(t.at);
    w.end_object();
  });
}

void write_recording_consent(JsonWriter& w,
                             const std::optional<RecordingConsentSnapshot>& consent) {
  w.key("recordingConsent");
  // No consent round gives null, and the early return keeps the object below from being opened. A
  // snapshot always gives an object, even when its optional members are all null.
  if (!consent) {
    w.null();
    return;
  }
  w.begin_object();
  write_json(w.key("state"), consent->state);
  text_or_null(w.key("round"), consent->round);
  impl::text_list(w.key("consenters"), consent->consenters);
  w.key("localNeedsAnswer").boolean(consent->local_needs_answer);
  w.key("mine").boolean(consent->mine);
  text_or_null(w.key("initiatorName"), consent->initiator_name);
  u64_or_null(w.key("requestedAt"), consent->requested_at);
  // Null until a stop reason is set; a present one goes through the write_json overload of its
  // type.
  impl::value_or_null(w.key("stopReason"), consent->stop_reason);
  w.end_object();
}

// No recordings gives "meetingRecordings" with [], so the key is there in either case.
void write_meeting_recordings(JsonWriter& w, std::span<const MeetingRecordingSnapshot> recordings) {
  impl::list(w.key("meetingRecordings"), recordings,
             [](JsonWriter& w, const MeetingRecordingSnapshot& r) {
               w.begin_object();
               w.key("id").string(r.id);
               write_json(w.key("state"), r.state);
               // The error is independent of the state here: both are written as they stand in the
               // snapshot.
               impl::value_or_null(w.key("error"), r.error);
               w.key("droppedChunks").u64(r.dropped_chunks);
               w.key("undelivered").u64(r.undelivered);
               w.end_object();
             });
}

void write_updates(JsonWriter& w, const UpdatesSnapshot& updates) {
  w.key("updates").begin_object();
  w.key("version").string(updates.version);
  // Both available and notes are null when absent, while the three flags after them always have a
  // value.
  text_or_null(w.key("available"), updates.available);
  text_or_null(w.key("notes"), updates.notes);
  w.key("checking").boolean(updates.checking);
  w.key("selfUpdating").boolean(updates.self_updating);
  w.key("storeBuild").boolean(updates.store_build);
  w.end_object();
}

}  // namespace qev::forms
