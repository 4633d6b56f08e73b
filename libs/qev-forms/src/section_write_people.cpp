// The sections of the people around the user: the door, contacts, contact
// chats, the identity and the calendar.
#include "section_write.hpp"

namespace qev::forms {

JsonWriter& write_json(JsonWriter& w, const KnockEntry& knock) {
  w.begin_object();
  w.key("id").string(knock.id);
  w.key("name").string(knock.name);
  write_colour(w, knock.colour);
  w.key("receivedAt").u64(knock.received_at);
  write_json(w.key("callbackStatus"), knock.callback_status);
  return w.end_object();
}

void write_door(JsonWriter& w, const DoorSnapshot& door) {
  w.key("door").begin_object();
  w.key("enabled").boolean(door.enabled);
  w.key("doNotDisturb").boolean(door.do_not_disturb);
  write_json(w.key("state"), door.state);
  text_or_null(w.key("error"), door.error);
  impl::value_or_null(w.key("incoming"), door.incoming);
  impl::list(w.key("missed"), std::span(door.missed),
             [](JsonWriter& w, const KnockEntry& k) { write_json(w, k); });
  w.end_object();
}

void write_contacts(JsonWriter& w, const ContactsSnapshot& contacts) {
  w.key("contacts").begin_object();
  w.key("loaded").boolean(contacts.loaded);
  w.key("loading").boolean(contacts.loading);
  text_or_null(w.key("error"), contacts.error);
  impl::list(w.key("items"), std::span(contacts.items), [](JsonWriter& w, const ContactItem& c) {
    w.begin_object();
    w.key("id").string(c.id);
    w.key("name").string(c.name);
    text_or_null(w.key("ovidraSeed"), c.ovidra_seed);
    write_colour(w, c.colour);
    impl::value_or_null(w.key("status"), c.status);
    w.key("unread").u64(c.unread);
    w.end_object();
  });
  w.end_object();
}

void write_chat_entry_dir(JsonWriter& w, ChatEntryDir dir) {
  write_json(w.key("dir"), dir);
}
void write_chat_entry_state(JsonWriter& w, ChatEntryState state) {
  write_json(w.key("state"), state);
}

JsonWriter& write_json(JsonWriter& w, const ChatEntry& entry) {
  w.begin_object();
  w.key("id").string(entry.id);
  write_chat_entry_dir(w, entry.dir);
  text_or_null(w.key("text"), entry.text);
  w.key("file");
  if (entry.file) {
    const ChatEntryFile& f = *entry.file;
    w.begin_object();
    w.key("name").string(f.name);
    w.key("size").u64(f.size);
    text_or_null(w.key("tid"), f.tid);
    impl::value_or_null(w.key("transfer"), f.transfer);
    w.key("revealable").boolean(f.revealable);
    w.end_object();
  } else {
    w.null();
  }
  w.key("at").i64(entry.at);
  write_chat_entry_state(w, entry.state);
  return w.end_object();
}

void write_contact_chats(JsonWriter& w, const ContactChatsSnapshot& chats) {
  w.key("contactChats").begin_object();
  impl::list(w.key("conversations"), std::span(chats.conversations),
             [](JsonWriter& w, const ContactConversation& c) {
               w.begin_object();
               w.key("key").string(c.key);
               text_or_null(w.key("contactId"), c.contact_id);
               w.key("name").string(c.name);
               w.key("unverified").boolean(c.unverified);
               w.key("canSave").boolean(c.can_save);
               w.key("unread").u64(c.unread);
               text_or_null(w.key("lastText"), c.last_text);
               impl::i64_or_null(w.key("lastAt"), c.last_at);
               w.key("open").boolean(c.open);
               write_json(w.key("sessionState"), c.session_state);
               impl::list(w.key("entries"), std::span(c.entries),
                          [](JsonWriter& w, const ChatEntry& e) { write_json(w, e); });
               w.end_object();
             });
  w.key("attention").boolean(chats.attention);
  w.key("glimt");
  if (chats.glimt) {
    w.begin_object();
    w.key("id").string(chats.glimt->id);
    w.key("key").string(chats.glimt->key);
    w.key("name").string(chats.glimt->name);
    w.key("unverified").boolean(chats.glimt->unverified);
    text_or_null(w.key("text"), chats.glimt->text);
    w.end_object();
  } else {
    w.null();
  }
  text_or_null(w.key("error"), chats.error);
  w.end_object();
}

void write_identity(JsonWriter& w, const IdentitySnapshot& identity) {
  w.key("identity").begin_object();
  w.key("loaded").boolean(identity.loaded);
  w.key("enabled").boolean(identity.enabled);
  text_or_null(w.key("handle"), identity.handle);
  w.end_object();
}

void write_calendar(JsonWriter& w, const CalendarSnapshot& calendar) {
  w.key("calendar").begin_object();
  write_json(w.key("access"), calendar.access);
  impl::list(w.key("calendars"), std::span(calendar.calendars),
             [](JsonWriter& w, const CalendarEntry& c) {
               w.begin_object();
               w.key("id").string(c.id);
               w.key("title").string(c.title);
               w.key("sourceTitle").string(c.source_title);
               text_or_null(w.key("colorHex"), c.color_hex);
               w.end_object();
             });
  impl::list(w.key("doors"), std::span(calendar.doors), [](JsonWriter& w, const CalendarDoor& d) {
    w.begin_object();
    w.key("calendarId").string(d.calendar_id);
    w.key("uid").string(d.uid);
    w.key("title").string(d.title);
    write_json(w.key("start"), d.start);
    write_json(w.key("end"), d.end);
    text_or_null(w.key("meetingUrl"), d.meeting_url);
    text_or_null(w.key("provider"), d.provider);
    w.key("hasQevInvitation").boolean(d.has_qev_invitation);
    w.end_object();
  });
  w.end_object();
}

}  // namespace qev::forms
