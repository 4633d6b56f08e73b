// The snapshot's sections as byte-exact golden texts: one small state per
// section, idle and filled.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qev/forms/snapshot_write.hpp"

namespace qev::forms {
namespace {

using namespace std::chrono;

// The member a section writer appends, inside an otherwise empty object.
template <class F>
std::string member(F&& write) {
  // The section writers append a key with its value, so they need this open object around them. A
  // callback may call several writers; their members then stand side by side in call order, with
  // the commas left to the JsonWriter.
  JsonWriter w;
  w.begin_object();
  write(w);
  w.end_object();
  // finish yields either the text or a WriteError. Taking value() directly means that a test using
  // this helper expects its form to be written without failure.
  return finish(w).value();
}

// Sets only the id and the name. The other members keep their defaults, which is how the golden
// text for "me" comes to pin them: colour 0, state "connecting", quality null and the flags false.
ParticipantSnapshot participant(std::string id, std::string name) {
  ParticipantSnapshot p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

TEST(SnapshotSections, JoinStatusSignaling) {
  // An unset optional is written as null and its key stays in place, so a page finds the same keys
  // in the idle and the filled form. The comparison is on bytes, so the order of the keys counts
  // too.
  EXPECT_EQ(member([](JsonWriter& w) { write_join(w, JoinSnapshot{}); }),
            R"({"join":{"state":"idle","error":null,"errorCode":null,"code":null,"link":null,)"
            R"("waitingFor":null,"doorChallengePending":false,"doorChallengeResponding":false,)"
            R"("doorChallengeFailed":false}})");
  // The values are positional: state, error, error code, code, link, the awaited name, then the
  // challenge flags pending, responding and failed. With true, false, true the middle flag differs
  // from both neighbours, so shifting the flags by one place changes the text.
  JoinSnapshot failed{JoinState::Joining,
                      "Der Code ist ungültig.",
                      "err.join.badCheck",
                      "ABCD",
                      "qev://join/ABCD",
                      "Anna",
                      true,
                      false,
                      true};
  EXPECT_EQ(member([&](JsonWriter& w) { write_join(w, failed); }),
            R"({"join":{"state":"joining","error":"Der Code ist ungültig.",)"
            R"("errorCode":"err.join.badCheck","code":"ABCD","link":"qev://join/ABCD",)"
            R"("waitingFor":"Anna","doorChallengePending":true,"doorChallengeResponding":false,)"
            R"("doorChallengeFailed":true}})");

  // Without reasons the list is an empty array, not null; only a single missing value becomes
  // null.
  EXPECT_EQ(member([](JsonWriter& w) { write_status(w, StatusSnapshot{}); }),
            R"({"status":{"connection":"offline","reasons":[]}})");
  // Each inner pair is a peer id and a kind. Two entries show that the list keeps its order and
  // that the kinds are written by name: TimedOut becomes "timedOut".
  StatusSnapshot status{
      ConnectionKind::RelayEncrypted,
      {{"p1", StatusReasonKind::UnsignedSdp}, {"p2", StatusReasonKind::TimedOut}}};
  EXPECT_EQ(member([&](JsonWriter& w) { write_status(w, status); }),
            R"({"status":{"connection":"relayEncrypted","reasons":[{"peerId":"p1",)"
            R"("kind":"unsignedSdp"},{"peerId":"p2","kind":"timedOut"}]}})");

  // The braces build the whole argument in place: first the state, then the attempt count, which
  // is written as a plain number.
  EXPECT_EQ(member([](JsonWriter& w) {
              write_signaling(w, {SignalingStatus::Reconnecting, 3});
            }),
            R"({"signaling":{"state":"reconnecting","attempt":3}})");
}

TEST(SnapshotSections, MeAndRoster) {
  ParticipantSnapshot me = participant("a1", "Ich");
  // Both writers run inside one object, so the text also checks the comma between "me" and
  // "roster". "me" is a single object, while an empty roster is written as [].
  EXPECT_EQ(
      member([&](JsonWriter& w) {
        write_me(w, me);
        write_roster(w, {});
      }),
      R"({"me":{"contactAvailable":false,"doorChallengePending":false,"doorOfferPending":false,)"
      R"("doorOfferRequestable":false,"verifiedContact":false,"ovidraSeed":null,"id":"a1",)"
      R"("name":"Ich","colour":0,"muted":false,"camera":false,"speaking":false,)"
      R"("speakingWhileMuted":false,"state":"connecting","relay":false,"quality":null,)"
      R"("sharing":false},"roster":[]})");

  // Sets every flag that was false in the golden text for "me", so between the two texts each flag
  // is seen with both values. The roster entry has the same members in the same order as "me",
  // with the contact and door flags ahead of the id.
  ParticipantSnapshot peer = participant("b2", "Bo");
  peer.contact_available = peer.door_challenge_pending = peer.door_offer_pending = true;
  peer.door_offer_requestable = peer.verified_contact = true;
  peer.ovidra_seed = "seed";
  // 255 must appear as digits. A small integer handled as a character would put a raw byte into
  // the text instead.
  peer.colour = 255;
  peer.muted = peer.camera = peer.speaking = peer.speaking_while_muted = true;
  peer.state = ParticipantState::Failed;
  peer.relay = peer.sharing = true;
  // Quality is optional: unset it is null, as in "me" above, and set it is the name "poor".
  peer.quality = LinkQuality::Poor;
  const ParticipantSnapshot roster[] = {peer};
  EXPECT_EQ(member([&](JsonWriter& w) { write_roster(w, roster); }),
            R"({"roster":[{"contactAvailable":true,"doorChallengePending":true,)"
            R"("doorOfferPending":true,"doorOfferRequestable":true,"verifiedContact":true,)"
            R"("ovidraSeed":"seed","id":"b2","name":"Bo","colour":255,"muted":true,"camera":true,)"
            R"("speaking":true,"speakingWhileMuted":true,"state":"failed","relay":true,)"
            R"("quality":"poor","sharing":true}]})");
}

TEST(SnapshotSections, DevicesMediaErrors) {
  // Three sections with nothing to report: device lists and errors are empty arrays, the
  // permissions object is still written in full with "unknown" for each entry, and the missing
  // camera device is null.
  EXPECT_EQ(member([](JsonWriter& w) {
              write_devices(w, DevicesSnapshot{});
              write_media(w, MediaSnapshot{});
              write_errors(w, {});
            }),
            R"({"devices":{"audioIn":[],"audioOut":[],"cameras":[],"permissions":{)"
            R"("microphone":"unknown","camera":"unknown","screen":"unknown"}},)"
            R"("media":{"cameraMode":"off","cameraGate":"off","cameraDevice":null},"errors":[]})");

  DevicesSnapshot devices;
  // The entries are id, label and availability. The second microphone is not available but stays
  // in the list with "available":false, so the writer reports devices and does not filter them.
  devices.audio_in = {{"mic-1", "USB-Mikrofon", true}, {"mic-2", "Headset", false}};
  devices.audio_out = {{"spk", "Lautsprecher", true}};
  devices.cameras = {{"/dev/video0", "Kamera", true}};
  // The order is microphone, camera, screen. Three different states make any mix-up of the keys
  // visible in the text.
  devices.permissions = {PermissionState::Granted, PermissionState::Denied,
                         PermissionState::Unknown};
  // The chosen camera is written as a whole device object with id, label and availability, the
  // same form it has in the camera list, and not as a bare id.
  MediaSnapshot media{CameraMode::Auto, CameraGateState::Sending, devices.cameras[0]};
  // The fields are id, class, area, text and peer id. Only the peer error names a peer, so the
  // other two give "peerId":null. Entries come out in the order of the board, and the enum names
  // are in camel case: CallFatal becomes "callFatal".
  ErrorBoard errors{
      {"audio:input", ErrorClass::Feature, ErrorArea::Audio, "Kein Mikrofon.", {}},
      {"peer:p1", ErrorClass::Peer, ErrorArea::Signaling, "Verbindung fehlgeschlagen.", "p1"},
      {"join", ErrorClass::CallFatal, ErrorArea::Join, "Raum voll.", {}}};
  EXPECT_EQ(member([&](JsonWriter& w) {
              write_devices(w, devices);
              write_media(w, media);
              write_errors(w, errors);
            }),
            R"({"devices":{"audioIn":[{"id":"mic-1","label":"USB-Mikrofon","available":true},)"
            R"({"id":"mic-2","label":"Headset","available":false}],"audioOut":[{"id":"spk",)"
            R"("label":"Lautsprecher","available":true}],"cameras":[{"id":"/dev/video0",)"
            R"("label":"Kamera","available":true}],"permissions":{"microphone":"granted",)"
            R"("camera":"denied","screen":"unknown"}},"media":{"cameraMode":"auto",)"
            R"("cameraGate":"sending","cameraDevice":{"id":"/dev/video0","label":"Kamera",)"
            R"("available":true}},"errors":[{"id":"audio:input","class":"feature","area":"audio",)"
            R"("text":"Kein Mikrofon.","peerId":null},{"id":"peer:p1","class":"peer",)"
            R"("area":"signaling","text":"Verbindung fehlgeschlagen.","peerId":"p1"},{"id":"join",)"
            R"("class":"callFatal","area":"join","text":"Raum voll.","peerId":null}]})");
}

TEST(SnapshotSections, IdleShareReactionsCurtain) {
  // The nested control and surfacePolicy objects are written even when idle: control holds five
  // nulls and is not null itself. "curtain" occurs twice on different levels, as a plain state
  // name inside "share" and as an object of its own beside it.
  EXPECT_EQ(
      member([](JsonWriter& w) {
        write_share(w, ShareSnapshot{});
        write_reactions(w, ReactionsSnapshot{});
        write_curtain(w, CurtainSnapshot{});
      }),
      R"({"share":{"state":"idle","sharer":null,"control":{"incoming":null,"requesting":null,)"
      R"("controller":null,"controlling":null,"generation":null},"id":null,"region":null,)"
      R"("exclusionVerified":false,"surface":null,"size":null,"tier":null,"curtain":"off",)"
      R"("marks":"off","quality":"detail","fps":null,"bitrateKbps":null,"codec":null,)"
      R"("limitedBy":"none","surfacePolicy":{"pill":"full","hud":"allowed",)"
      R"("popover":"allowed","glimtText":false}},"reactions":{"open":false,"window":"pill",)"
      R"("items":[]},"curtain":{"enabled":false,"apps":[]}})");
}

TEST(SnapshotSections, ShareWithControlAndCurtain) {
  ShareSnapshot share;
  share.state = ShareState::Sharing;
  share.sharer = "a1";
  // Of the five control members, incoming, controller and generation are set, while requesting and
  // controlling stay null between them. A value written under its neighbour's key would therefore
  // show.
  share.control.incoming = ControlRequest{"b2", "req-7"};
  share.control.controller = "b2";
  // The generation is text and keeps its quotes, "4", unlike the numeric share id set next.
  share.control.generation = "4";
  // The largest unsigned 32-bit value. Written through a signed 32-bit type it would come out as
  // -1.
  share.id = 4294967295u;
  // Four doubles with three outcomes: 0.5 and 720.25 keep their fraction, the whole number 10
  // becomes 10.0, and infinity becomes null because JSON has no such number. One value that can't
  // be written doesn't remove the region or its other members.
  share.region = ShareRegion{0.5, 10, std::numeric_limits<double>::infinity(), 720.25};
  share.exclusion_verified = true;
  share.surface = SurfaceKind::VirtualMonitor;
  // Width and height here are integers and come out as 1920 and 1080 without a ".0", unlike the
  // region's coordinates.
  share.size = Size{1920, 1080};
  share.tier = ShareTier::WindowOnly;
  share.curtain = ShareCurtain::Degraded;
  share.marks = ShareMarks::Pen;
  share.quality = ShareQuality::Motion;
  // The frame rate is a float, so a whole number is written as 30.0, while the bit rate in the
  // next line is an integer and stays 2500.
  share.fps = 30.0f;
  share.bitrate_kbps = 2500;
  share.codec = "VP8";
  share.limited_by = ShareLimitedBy::Bandwidth;
  share.surface_policy = {PillSurface::Chip, HudPolicy::Denied, PopoverPolicy::AfterPause, true};
  // The item holds its id, the participant's id and the emoji, which passes through as raw UTF-8.
  ReactionsSnapshot reactions{true, ReactionsWindow::Share, {{"r1", "b2", "👍"}}};
  // The identity is initialised as id, then os, but it is written with "os" first. The two flags
  // after the name are builtin and running, in that order.
  CurtainSnapshot curtain{
      true,
      {{{"org.keepassxc.KeePassXC.desktop", Os::Linux}, "KeePassXC", true, true},
       {{"signal.desktop", Os::Linux}, "Signal", false, false}}};
  EXPECT_EQ(member([&](JsonWriter& w) {
              write_share(w, share);
              write_reactions(w, reactions);
              write_curtain(w, curtain);
            }),
            R"({"share":{"state":"sharing","sharer":"a1","control":{"incoming":{"peerId":"b2",)"
            R"("requestId":"req-7"},"requesting":null,"controller":"b2","controlling":null,)"
            R"("generation":"4"},"id":4294967295,"region":{"x":0.5,"y":10.0,"width":null,)"
            R"("height":720.25},"exclusionVerified":true,"surface":"virtualMonitor",)"
            R"("size":{"width":1920,"height":1080},"tier":"windowOnly","curtain":"degraded",)"
            R"("marks":"pen","quality":"motion","fps":30.0,"bitrateKbps":2500,"codec":"VP8",)"
            R"("limitedBy":"bandwidth","surfacePolicy":{"pill":"chip","hud":"denied",)"
            R"("popover":"afterPause","glimtText":true}},"reactions":{"open":true,)"
            R"("window":"share","items":[{"id":"r1","participantId":"b2","emoji":"👍"}]},)"
            R"("curtain":{"enabled":true,"apps":[{"identity":{"os":"linux",)"
            R"("id":"org.keepassxc.KeePassXC.desktop"},"name":"KeePassXC","builtin":true,)"
            R"("running":true},{"identity":{"os":"linux","id":"signal.desktop"},"name":"Signal",)"
            R"("builtin":false,"running":false}]}})");

  // A NaN in a set optional gives the same null as an unset one, and the form still succeeds. Only
  // this fragment is searched for, since the rest of the share was compared in full above; the
  // neighbouring bitrateKbps ties the match to the right place.
  share.fps = std::numeric_limits<float>::quiet_NaN();
  const std::string text = member([&](JsonWriter& w) { write_share(w, share); });
  EXPECT_NE(text.find(R"("fps":null,"bitrateKbps":2500)"), std::string::npos) << text;
}

TEST(SnapshotSections, DoorWithIncomingAndMissedKnocks) {
  // A default door is "disabled". A missing incoming knock is null because there can be one at
  // most, while missed knocks are a list and so become [].
  EXPECT_EQ(member([](JsonWriter& w) { write_door(w, DoorSnapshot{}); }),
            R"({"door":{"enabled":false,"doNotDisturb":false,"state":"disabled","error":null,)"
            R"("incoming":null,"missed":[]}})");
  DoorSnapshot door;
  door.enabled = true;
  door.do_not_disturb = true;
  door.state = DoorState::Listening;
  door.error = "Tür offline";
  // The fields are id, name, colour, time of receipt and callback status. The time is far above
  // the 32-bit range, so it must be carried and written in 64 bits.
  door.incoming = KnockEntry{"k3", "Carla", 2, 1767225600000, KnockCallbackStatus::Idle};
  // Together with the incoming entry these cover three callback statuses. The time 0 of the second
  // entry is a real value and is written as 0, not null.
  door.missed = {{"k1", "Anna", 7, 1767225500000, KnockCallbackStatus::Pending},
                 {"k2", "Bo", 255, 0, KnockCallbackStatus::Unavailable}};
  EXPECT_EQ(member([&](JsonWriter& w) { write_door(w, door); }),
            R"({"door":{"enabled":true,"doNotDisturb":true,"state":"listening",)"
            R"("error":"Tür offline","incoming":{"id":"k3","name":"Carla","colour":2,)"
            R"("receivedAt":1767225600000,"callbackStatus":"idle"},"missed":[{"id":"k1",)"
            R"("name":"Anna","colour":7,"receivedAt":1767225500000,"callbackStatus":"pending"},)"
            R"({"id":"k2","name":"Bo","colour":255,"receivedAt":0,)"
            R"("callbackStatus":"unavailable"}]}})");
}

TEST(SnapshotSections, ContactsAndContactChats) {
  // After the flags loaded and loading come the error and the items. The second contact has
  // neither seed nor status, which become null, while its colour 0 and unread count 0 stay
  // numbers: zero is never taken for "unset" here.
  ContactsSnapshot contacts{true,
                            false,
                            std::nullopt,
                            {{"c1", "Anna", "seed-a", 1, ContactStatus::Dnd, 2},
                             {"c2", "Bo", std::nullopt, 0, std::nullopt, 0}}};
  EXPECT_EQ(member([&](JsonWriter& w) { write_contacts(w, contacts); }),
            R"({"contacts":{"loaded":true,"loading":false,"error":null,"items":[{"id":"c1",)"
            R"("name":"Anna","ovidraSeed":"seed-a","colour":1,"status":"dnd","unread":2},)"
            R"({"id":"c2","name":"Bo","ovidraSeed":null,"colour":0,"status":null,"unread":0}]}})");

  ContactConversation talk;
  talk.key = "c1";
  talk.contact_id = "c1";
  talk.name = "Anna";
  talk.can_save = true;
  talk.unread = 1;
  talk.last_text = "bis gleich";
  // A negative time shows that the value is signed. It is optional as well: the second
  // conversation leaves it unset and gets null.
  talk.last_at = -5;
  talk.open = true;
  talk.session_state = ContactChatSessionState::Connected;
  // An entry carries either a text or a file, and the other key is written as null. The first
  // file's size is the largest unsigned 64-bit value and must keep all its digits; a detour
  // through a double would round it. The last file has no transfer id and no transfer state, so
  // both are null inside a file object that is present.
  talk.entries = {
      {"e1", ChatEntryDir::Out, "hallo", std::nullopt, 1000, ChatEntryState::Sent},
      {"e2", ChatEntryDir::In, std::nullopt,
       ChatEntryFile{"plan.pdf", 18446744073709551615u, "t1", TransferState::Stalled, true}, 2000,
       ChatEntryState::Received},
      {"e3", ChatEntryDir::In, std::nullopt, ChatEntryFile{"a.txt", 3, {}, {}, false}, 3000,
       ChatEntryState::Failed}};
  // A conversation without a contact: contactId is null and the key alone identifies it. The
  // session state is not optional, so it reads "idle" and not null.
  ContactConversation fresh;
  fresh.key = "guest:9";
  fresh.name = "Gast";
  fresh.unverified = true;
  // The order is conversations, attention, glimt, error. The empty braces inside the glimt leave
  // its text unset, giving "text":null within an object that is present; the last pair leaves the
  // error unset.
  ContactChatsSnapshot chats{
      {talk, fresh}, true, ContactChatGlimt{"e2", "c1", "Anna", false, {}}, {}};
  EXPECT_EQ(member([&](JsonWriter& w) { write_contact_chats(w, chats); }),
            R"({"contactChats":{"conversations":[{"key":"c1","contactId":"c1","name":"Anna",)"
            R"("unverified":false,"canSave":true,"unread":1,"lastText":"bis gleich","lastAt":-5,)"
            R"("open":true,"sessionState":"connected","entries":[{"id":"e1","dir":"out",)"
            R"("text":"hallo","file":null,"at":1000,"state":"sent"},{"id":"e2","dir":"in",)"
            R"("text":null,"file":{"name":"plan.pdf","size":18446744073709551615,"tid":"t1",)"
            R"("transfer":"stalled","revealable":true},"at":2000,"state":"received"},{"id":"e3",)"
            R"("dir":"in","text":null,"file":{"name":"a.txt","size":3,"tid":null,"transfer":null,)"
            R"("revealable":false},"at":3000,"state":"failed"}]},{"key":"guest:9",)"
            R"("contactId":null,"name":"Gast","unverified":true,"canSave":false,"unread":0,)"
            R"("lastText":null,"lastAt":null,"open":false,"sessionState":"idle","entries":[]}],)"
            R"("attention":true,"glimt":{"id":"e2","key":"c1","name":"Anna","unverified":false,)"
            R"("text":null},"error":null}})");
  // Without a glimt the whole member is null, in contrast to the glimt above that only lacks its
  // text.
  EXPECT_EQ(member([](JsonWriter& w) { write_contact_chats(w, {}); }),
            R"({"contactChats":{"conversations":[],"attention":false,"glimt":null,"error":null}})");
}

TEST(SnapshotSections, IdentityAndCalendar) {
  // The identity values are loaded, enabled and handle. A default calendar has access "unknown"
  // and two empty lists.
  EXPECT_EQ(member([](JsonWriter& w) {
              write_identity(w, {true, true, "PUBKEY"});
              write_calendar(w, {});
            }),
            R"({"identity":{"loaded":true,"enabled":true,"handle":"PUBKEY"},)"
            R"("calendar":{"access":"unknown","calendars":[],"doors":[]}})");
  CalendarSnapshot calendar;
  calendar.access = CalendarAccess::FullAccess;
  // The second calendar has no colour. Its colorHex is null, not an empty string.
  calendar.calendars = {{"cal-1", "Arbeit", "Firma", "#33aa55"}, {"cal-2", "Privat", "Lokal", {}}};
  // Start and end are time points and are written as UTC text with seconds and a final Z: 1 March
  // 2026 plus 9 hours and 30 minutes gives "2026-03-01T09:30:00Z". The seconds appear even when
  // they are zero.
  calendar.doors = {
      {"cal-1", "uid-1", "Planung", sys_days{2026y / March / 1} + hours{9} + minutes{30},
       sys_days{2026y / March / 1} + hours{10}, "https://example.invalid/m", "qev", true}};
  EXPECT_EQ(member([&](JsonWriter& w) { write_calendar(w, calendar); }),
            R"({"calendar":{"access":"fullAccess","calendars":[{"id":"cal-1","title":"Arbeit",)"
            R"("sourceTitle":"Firma","colorHex":"#33aa55"},{"id":"cal-2","title":"Privat",)"
            R"("sourceTitle":"Lokal","colorHex":null}],"doors":[{"calendarId":"cal-1",)"
            R"("uid":"uid-1","title":"Planung","start":"2026-03-01T09:30:00Z",)"
            R"("end":"2026-03-01T10:00:00Z","meetingUrl":"https://example.invalid/m",)"
            R"("provider":"qev","hasQevInvitation":true}]}})");
}

TEST(SnapshotSections, ChatAndTransfersInEveryState) {
  ChatSnapshot chat;
  chat.open = true;
  chat.unread = 4294967295u;
  // One message of each kind: an own one, a system one with a recording path, and one that refers
  // to a transfer. Empty sender fields and an empty text stay "", since only unset optionals
  // become null. The time -1 shows that "at" is signed.
  chat.messages = {{"m1", "a1", "Ich", "Hallo", -1, true, false, {}, {}},
                   {"m2", "", "", "Aufnahme gespeichert", 5, false, true, "/rec/1.webm", {}},
                   {"m3", "b2", "Bo", "", 6, false, false, {}, "t9"}};
  chat.glimt = ChatGlimt{"m3", "Bo", "Dateiangebot"};
  EXPECT_EQ(member([&](JsonWriter& w) { write_chat(w, chat); }),
            R"({"chat":{"open":true,"messages":[{"id":"m1","senderId":"a1","senderName":"Ich",)"
            R"("text":"Hallo","at":-1,"mine":true,"system":false,"recordingPath":null,)"
            R"("transferId":null},{"id":"m2","senderId":"","senderName":"",)"
            R"("text":"Aufnahme gespeichert","at":5,"mine":false,"system":true,)"
            R"("recordingPath":"/rec/1.webm","transferId":null},{"id":"m3","senderId":"b2",)"
            R"("senderName":"Bo","text":"","at":6,"mine":false,"system":false,)"
            R"("recordingPath":null,"transferId":"t9"}],"unread":4294967295,)"
            R"("glimt":{"messageId":"m3","senderName":"Bo","text":"Dateiangebot"}}})");
  // With no messages the form still has its four members: the list is [], the unread count is 0
  // and the glimt is null.
  EXPECT_EQ(member([](JsonWriter& w) { write_chat(w, {}); }),
            R"({"chat":{"open":false,"messages":[],"unread":0,"glimt":null}})");

  // One transfer per state, in the states' order.
  std::vector<TransferSnapshot> transfers;
  // The expected text grows in the same loop as the input, so each state adds one transfer and its
  // matching JSON.
  std::string expected = R"({"transfers":[)";
  // The bound is the size of the name table, so a state added there is covered without touching
  // the test. The cast relies on the enumerators counting up from 0 without gaps, in the order of
  // the names.
  for (std::size_t i = 0; i < EnumForm<TransferState>::names.size(); ++i) {
    const auto state = static_cast<TransferState>(i);
    TransferSnapshot t;
    t.tid = "t" + std::to_string(i);
    t.direction = i % 2 ? TransferDirection::Receive : TransferDirection::Send;
    t.name = "f.bin";
    t.size = 100;
    t.state = state;
    // Ten bytes per index gives each transfer its own count: index 3 has 30. A value taken from a
    // neighbouring entry would show.
    t.bytes = i * 10;
    t.at = static_cast<std::int64_t>(i);
    // Only the failed transfer has an error and only the finished one a path; elsewhere both are
    // null. The expected text below repeats these two conditions, so they must change together.
    if (state == TransferState::Failed) t.error = "Datenträger voll";
    if (state == TransferState::Done) t.final_path = "/home/u/Downloads/f.bin";
    // Even indexes are sends with one peer, which takes over the state and byte count; odd ones
    // are receives with an empty peer list. This way both forms of "peers" occur.
    if (i % 2 == 0) t.peers = {{"b2", state, t.bytes}};
    transfers.push_back(t);
    const std::string name(name_of(state));
    // Index 2 gives a leading comma, then tid "t2", direction "send", bytes 20, one peer "b2" with
    // bytes 20, and "at":2. Index 0 gets no comma. The explicit std::string is needed because two
    // string literals can't be joined with +.
    expected +=
        (i ? "," : "") + std::string(R"({"tid":"t)") + std::to_string(i) + R"(","direction":")" +
        (i % 2 ? "receive" : "send") + R"(","name":"f.bin","size":100,"state":")" + name +
        R"(","bytes":)" + std::to_string(i * 10) + R"(,"error":)" +
        (state == TransferState::Failed ? R"("Datenträger voll")" : "null") + R"(,"finalPath":)" +
        (state == TransferState::Done ? R"("/home/u/Downloads/f.bin")" : "null") + R"(,"peers":)" +
        (i % 2 ? "[]"
               : R"([{"peerId":"b2","state":")" + name + R"(","bytes":)" + std::to_string(i * 10) +
                     "}]") +
        R"(,"at":)" + std::to_string(i) + "}";
  }
  // Closes the array, the last brace being that of the object which member() puts around the
  // section.
  expected += "]}";
  EXPECT_EQ(member([&](JsonWriter& w) { write_transfers(w, transfers); }), expected);
  // The state names in the expected text come from name_of. This literal pins one spelling
  // independently and shows that the loop reached that state.
  EXPECT_NE(expected.find(R"("state":"expired")"), std::string::npos);
}

TEST(SnapshotSections, RecordingConsentMeetingRecordingsUpdates) {
  // An absent consent makes the whole member null. That differs from a default snapshot, tested
  // below, which is written as an object with state "idle". The update values are version,
  // available version, notes, then checking, selfUpdating and storeBuild.
  EXPECT_EQ(member([](JsonWriter& w) {
              write_recording_consent(w, std::nullopt);
              write_meeting_recordings(w, {});
              write_updates(w, {"0.19.2", {}, {}, false, false, false});
            }),
            R"({"recordingConsent":null,"meetingRecordings":[],"updates":{"version":"0.19.2",)"
            R"("available":null,"notes":null,"checking":false,"selfUpdating":false,)"
            R"("storeBuild":false}})");
  RecordingConsentSnapshot idle;
  // The order is state, round, consenters, localNeedsAnswer, mine, initiator, time of the request,
  // stop reason. The consenters are a list of plain id strings, not objects.
  RecordingConsentSnapshot active{RecordingConsentState::Active,
                                  "round-2",
                                  {"a1", "b2"},
                                  false,
                                  true,
                                  "Ich",
                                  1767225600000,
                                  std::nullopt};
  // The only one of the three snapshots with a stop reason. Its consenters are empty and give [],
  // while the unset initiator and request time give null.
  RecordingConsentSnapshot stopped{
      RecordingConsentState::Stopped, "round-3", {}, false, false, std::nullopt, std::nullopt,
      RecordingStopReason::Timeout};
  EXPECT_EQ(member([&](JsonWriter& w) { write_recording_consent(w, idle); }),
            R"({"recordingConsent":{"state":"idle","round":null,"consenters":[],)"
            R"("localNeedsAnswer":false,"mine":false,"initiatorName":null,"requestedAt":null,)"
            R"("stopReason":null}})");
  EXPECT_EQ(member([&](JsonWriter& w) { write_recording_consent(w, active); }),
            R"({"recordingConsent":{"state":"active","round":"round-2","consenters":["a1","b2"],)"
            R"("localNeedsAnswer":false,"mine":true,"initiatorName":"Ich",)"
            R"("requestedAt":1767225600000,"stopReason":null}})");
  EXPECT_EQ(member([&](JsonWriter& w) { write_recording_consent(w, stopped); }),
            R"({"recordingConsent":{"state":"stopped","round":"round-3","consenters":[],)"
            R"("localNeedsAnswer":false,"mine":false,"initiatorName":null,"requestedAt":null,)"
            R"("stopReason":"timeout"}})");

  // The counters after the error are droppedChunks and undelivered. The second recording sets them
  // to the largest unsigned 64-bit and 32-bit values, the first to 0, which is written as a
  // number.
  const MeetingRecordingSnapshot recordings[] = {
      {"rec-1", MeetingRecordingState::HandedOff, std::nullopt, 0, 0},
      {"rec-2", MeetingRecordingState::Failed, MeetingRecordingError::NoContainer,
       18446744073709551615u, 4294967295u}};
  EXPECT_EQ(member([&](JsonWriter& w) {
              write_meeting_recordings(w, recordings);
              write_updates(w, {"0.19.2", "0.20.0", "Neu: Zeichnen", true, true, false});
            }),
            R"({"meetingRecordings":[{"id":"rec-1","state":"handedOff","error":null,)"
            R"("droppedChunks":0,"undelivered":0},{"id":"rec-2","state":"failed",)"
            R"("error":"noContainer","droppedChunks":18446744073709551615,)"
            R"("undelivered":4294967295}],"updates":{"version":"0.19.2","available":"0.20.0",)"
            R"("notes":"Neu: Zeichnen","checking":true,"selfUpdating":true,"storeBuild":false}})");
}

TEST(SnapshotSections, SettingsWithExtraEntries) {
  // Pins the default of each setting as well as the form, so changing a default means changing
  // this text. For example, maxBytes is 268435456, which is 256 * 1024 * 1024. With no extra
  // entries "calendar" is the last member.
  EXPECT_EQ(member([](JsonWriter& w) { write_settings(w, core::Settings{}); }),
            R"({"settings":{"version":1,"signaling":{"url":"wss://signal.qev.app"},)"
            R"("ice":{"stun":["stun:stun1.qev.app:19302","stun:stun2.qev.app:19302"],)"
            R"("turn":{"url":"","username":""},"forceRelay":false},"share":{"quality":"detail"},)"
            R"("updates":{"auto":true},"devices":{"camera":null,)"
            R"("audioIn":"qev.audioInput.systemDefault","audioOut":"qev.audio.systemDefault"},)"
            R"("media":{"alwaysSendVideo":false,"cameraBackgroundStyle":"none",)"
            R"("suppressBackgroundVoices":false},"curtain":{"enabled":true,"custom":[]},)"
            R"("pill":{"orientation":"horizontal"},"files":{"dir":null,"maxBytes":268435456,)"
            R"("autoAcceptBytes":0},"profile":{"displayName":null,"ovidra":{"identity":null,)"
            R"("contactIdentityHandle":null,"onboardingDeferred":false}},)"
            R"("calendar":{"excludedCalendarIds":[],"onboardingDeferred":false}}})");

  core::Settings s;
  s.devices.camera = "/dev/video0";
  s.files.dir = "/home/u/Empfangen";
  s.profile.display_name = "Ich";
  // add_app reports whether the entry was taken. Stopping here keeps a refused app from surfacing
  // later as a puzzling mismatch in the text.
  ASSERT_TRUE(s.curtain.custom.add_app({"signal.desktop", Os::Linux}));
  // Extra entries are written after the known sections, without those whose names mark them as
  // secret. Here apiToken, userPassword, Secret and privateKey go, at the top level, in nested
  // objects and in objects inside a list. userPassword goes together with the object it holds,
  // while "n" stays although its value is null.
  s.extra = {{"theme", "dark"},
             {"Zeta", 1.5},
             {"apiToken", "hidden-1"},
             {"userPassword", {{"x", 1}}},
             {"x", {{"apiToken", "hidden-2"}, {"keep", {{"Secret", 1}, {"n", nullptr}}}}},
             {"list", nlohmann::json::array({{{"privateKey", "hidden-3"}, {"a", 1}}, 2})}};
  const std::string text = member([&](JsonWriter& w) { write_settings(w, s); });
  EXPECT_NE(text.find(R"("devices":{"camera":"/dev/video0",)"), std::string::npos);
  EXPECT_NE(text.find(R"("custom":[{"os":"linux","id":"signal.desktop"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("files":{"dir":"/home/u/Empfangen",)"), std::string::npos);
  EXPECT_NE(text.find(R"("profile":{"displayName":"Ich",)"), std::string::npos);
  // The end of the text in full. The extras are in byte order, not insertion order, so the capital
  // Z puts "Zeta" ahead of "list", "theme" and "x". The four closing braces belong to "keep", "x",
  // "settings" and the outer object.
  const std::string tail =
      R"("calendar":{"excludedCalendarIds":[],"onboardingDeferred":false},"Zeta":1.5,)"
      R"("list":[{"a":1},2],"theme":"dark","x":{"keep":{"n":null}}}})";
  // The subtraction below is unsigned. With a text shorter than the tail it would wrap around, and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // The three marked values share the prefix "hidden", so one search covers them at each depth.
  // The dropped entries with other values, userPassword and Secret, are covered by the comparison
  // of the tail.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
}  // namespace qev::forms
