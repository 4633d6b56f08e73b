// The snapshot document of a busy call of five: written in one pass by the
// forms' writer, against building the same document as an nlohmann value and
// dumping it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../tests/snapshot_fixture.hpp"
#include "qev/forms/snapshot_write.hpp"

namespace qev::app::state {
namespace {

using Doc = nlohmann::ordered_json;

// Times two ways of turning one in-call snapshot into JSON text: the snapshot's own to_json, and a
// tree of ordered_json values that is then dumped. The small helpers each build one piece;
// as_value fills the first sections and hands the growing document through people and then
// records, which append theirs. check_same_document compares the two results before the writer is
// timed and aborts on a difference, so a field added on one side must be added on the other.
// Optional values are written as null, not left out, starting with the helper here.
Doc text_or_null(const std::optional<std::string>& v) {
  return v ? Doc(*v) : Doc(nullptr);
}
// For optional enums, written by the name that forms::name_of gives. Both arms are spelled as Doc
// because the conditional operator needs one common type.
template <class E>
Doc name_or_null(const std::optional<E>& v) {
  return v ? Doc(forms::name_of(*v)) : Doc(nullptr);
}
// Doc holds floating-point numbers as double, so a 32-bit value is widened here and dumps with
// more digits: 0.1f comes out as 0.10000000149011612.
template <class T>
Doc number_or_null(const std::optional<T>& v) {
  return v ? Doc(*v) : Doc(nullptr);
}

// Used for the local user and for the roster entries alike, so both have the same keys.
Doc participant(const ParticipantSnapshot& p) {
  // nlohmann makes an object of a braced list only if each element is a pair that starts with a
  // string. One entry of another shape would turn the whole list into an array.
  return {{"contactAvailable", p.contact_available},
          {"doorChallengePending", p.door_challenge_pending},
          {"doorOfferPending", p.door_offer_pending},
          {"doorOfferRequestable", p.door_offer_requestable},
          {"verifiedContact", p.verified_contact},
          {"ovidraSeed", text_or_null(p.ovidra_seed)},
          {"id", p.id},
          {"name", p.name},
          {"colour", p.colour},
          {"muted", p.muted},
          {"camera", p.camera},
          {"speaking", p.speaking},
          {"speakingWhileMuted", p.speaking_while_muted},
          {"state", forms::name_of(p.state)},
          {"relay", p.relay},
          {"quality", name_or_null(p.quality)},
          {"sharing", p.sharing}};
}

// Shared by the device lists and the single cameraDevice entry, which therefore have the same
// shape.
Doc device(const forms::DeviceEntry& d) {
  return {{"id", d.id}, {"label", d.label}, {"available", d.available}};
}

Doc devices(const std::vector<forms::DeviceEntry>& list) {
  // Started as an array on purpose: a plain Doc is null, and an empty list would then dump as null
  // instead of []. The other lists below begin the same way.
  Doc out = Doc::array();
  for (const auto& d : list) out.push_back(device(d));
  return out;
}

// Serves the knock that is ringing as well as the missed ones.
Doc knock(const forms::KnockEntry& k) {
  return {{"id", k.id},
          {"name", k.name},
          {"colour", k.colour},
          {"receivedAt", k.received_at},
          {"callbackStatus", forms::name_of(k.callback_status)}};
}

// Borrows the forms' writer so that both documents spell times alike. The writer returns a quoted
// JSON string and Doc adds quotes of its own, so the outer pair is cut off: from 22 characters,
// substr(1, 20) keeps the 20 in the middle.
std::string date_time(forms::DateTime at) {
  forms::JsonWriter w;
  forms::write_json(w, at);
  std::string quoted = w.take();
  return quoted.substr(1, quoted.size() - 2);
}

// Writes the known sections first and the unknown extra keys after them, with secret ones taken
// out.
Doc settings(const core::Settings& s) {
  Doc custom = Doc::array();
  for (const auto& app : s.curtain.custom.entries())
    custom.push_back({{"os", core::text(app.os)}, {"id", app.id}});
  // Under profile.ovidra, identity and contactIdentityHandle are written as null whatever the
  // settings hold; only the deferred flag is read from them. The turn entry has just the url and
  // the username.
  Doc d = {{"version", s.version},
           {"signaling", {{"url", s.signaling.url}}},
           {"ice",
            {{"stun", s.ice.stun},
             {"turn", {{"url", s.ice.turn.url}, {"username", s.ice.turn.username}}},
             {"forceRelay", s.ice.force_relay}}},
           {"share", {{"quality", core::text(s.share.quality)}}},
           {"updates", {{"auto", s.updates.automatic}}},
           {"devices",
            {{"camera", text_or_null(s.devices.camera)},
             {"audioIn", s.devices.audio_in},
             {"audioOut", s.devices.audio_out}}},
           {"media",
            {{"alwaysSendVideo", s.media.always_send_video},
             {"cameraBackgroundStyle", core::text(s.media.camera_background_style)},
             {"suppressBackgroundVoices", s.media.suppress_background_voices}}},
           {"curtain", {{"enabled", s.curtain.enabled}, {"custom", custom}}},
           {"pill", {{"orientation", core::text(s.pill.orientation)}}},
           {"files",
            {{"dir", text_or_null(s.files.dir)},
             {"maxBytes", s.files.max_bytes},
             {"autoAcceptBytes", s.files.auto_accept_bytes}}},
           {"profile",
            {{"displayName", text_or_null(s.profile.display_name)},
             {"ovidra",
              {{"identity", nullptr},
               {"contactIdentityHandle", nullptr},
               {"onboardingDeferred", s.profile.ovidra.onboarding_deferred}}}}},
           {"calendar",
            {{"excludedCalendarIds", s.calendar.excluded_calendar_ids},
             {"onboardingDeferred", s.calendar.onboarding_deferred}}}};
  // Extra entries are assigned by key, so one that shares its name with a section above would
  // replace that section.
  for (const auto& [key, value] : s.extra) {
    // A secret name at the top level drops the whole entry, value included.
    if (core::is_secret_key_name(key)) continue;
    // strip_secret_keys works on its argument in place and the settings are const, so it gets a
    // copy.
    nlohmann::json copy = value;
    // The call needs somewhere to put its findings; the benchmark has no use for them.
    core::SettingsIssues ignored;
    core::strip_secret_keys(copy, key, ignored);
    // The copy is a plain nlohmann::json, which sorts its object keys, so the nested keys arrive
    // in alphabetical order while the outer ones keep the order of insertion.
    d[key] = copy;
  }
  return d;
}

Doc share(const forms::ShareSnapshot& s) {
  // Shared by the incoming and the requesting side. Without a request the key stays and its value
  // is null.
  auto request = [](const std::optional<forms::ControlRequest>& r) {
    return r ? Doc{{"peerId", r->peer_id}, {"requestId", r->request_id}} : Doc(nullptr);
  };
  // Starts as null and becomes an object only if a region is set, so the document has the key in
  // both cases. size works the same way.
  Doc region = nullptr;
  if (s.region)
    region = {{"x", s.region->x},
              {"y", s.region->y},
              {"width", s.region->width},
              {"height", s.region->height}};
  Doc size = nullptr;
  if (s.size) size = {{"width", s.size->width}, {"height", s.size->height}};
  // surface and tier are optional and may be null, while state, curtain, marks, quality and
  // limitedBy have a name in each snapshot. fps passes through number_or_null and is the one field
  // that the comparison leaves out.
  return {{"state", forms::name_of(s.state)},
          {"sharer", text_or_null(s.sharer)},
          {"control",
           {{"incoming", request(s.control.incoming)},
            {"requesting", request(s.control.requesting)},
            {"controller", text_or_null(s.control.controller)},
            {"controlling", text_or_null(s.control.controlling)},
            {"generation", text_or_null(s.control.generation)}}},
          {"id", number_or_null(s.id)},
          {"region", region},
          {"exclusionVerified", s.exclusion_verified},
          {"surface", name_or_null(s.surface)},
          {"size", size},
          {"tier", name_or_null(s.tier)},
          {"curtain", forms::name_of(s.curtain)},
          {"marks", forms::name_of(s.marks)},
          {"quality", forms::name_of(s.quality)},
          {"fps", number_or_null(s.fps)},
          {"bitrateKbps", number_or_null(s.bitrate_kbps)},
          {"codec", text_or_null(s.codec)},
          {"limitedBy", forms::name_of(s.limited_by)},
          {"surfacePolicy",
           {{"pill", forms::name_of(s.surface_policy.pill)},
            {"hud", forms::name_of(s.surface_policy.hud)},
            {"popover", forms::name_of(s.surface_policy.popover)},
            {"glimtText", s.surface_policy.glimt_text}}}};
}

Doc chat_entry(const forms::ChatEntry& e) {
  // Stays null for an entry without a file. An entry with one gets the whole object, in which tid
  // and transfer may still be null.
  Doc file = nullptr;
  if (e.file)
    file = {{"name", e.file->name},
            {"size", e.file->size},
            {"tid", text_or_null(e.file->tid)},
            {"transfer", name_or_null(e.file->transfer)},
            {"revealable", e.file->revealable}};
  return {{"id", e.id},
          {"dir", forms::name_of(e.dir)},
          {"text", text_or_null(e.text)},
          {"file", file},
          {"at", e.at},
          {"state", forms::name_of(e.state)}};
}

// Takes the document by value and returns it with door, contacts, contactChats, identity and
// calendar appended. The caller moves it in, so what was built before is not copied.
Doc people(const AppSnapshot& s, Doc d) {
  Doc missed = Doc::array();
  for (const auto& k : s.door.missed) missed.push_back(knock(k));
  // incoming is one knock or null, while missed is a list that may be empty.
  d["door"] = {{"enabled", s.door.enabled},
               {"doNotDisturb", s.door.do_not_disturb},
               {"state", forms::name_of(s.door.state)},
               {"error", text_or_null(s.door.error)},
               {"incoming", s.door.incoming ? knock(*s.door.incoming) : Doc(nullptr)},
               {"missed", missed}};
  Doc items = Doc::array();
  for (const auto& c : s.contacts.items)
    items.push_back({{"id", c.id},
                     {"name", c.name},
                     {"ovidraSeed", text_or_null(c.ovidra_seed)},
                     {"colour", c.colour},
                     {"status", name_or_null(c.status)},
                     {"unread", c.unread}});
  d["contacts"] = {{"loaded", s.contacts.loaded},
                   {"loading", s.contacts.loading},
                   {"error", text_or_null(s.contacts.error)},
                   {"items", items}};
  // Two levels of lists: the entries of a conversation are finished first, then copied into the
  // conversation's object as it is pushed.
  Doc conversations = Doc::array();
  for (const auto& c : s.contact_chats.conversations) {
    Doc entries = Doc::array();
    for (const auto& e : c.entries) entries.push_back(chat_entry(e));
    conversations.push_back({{"key", c.key},
                             {"contactId", text_or_null(c.contact_id)},
                             {"name", c.name},
                             {"unverified", c.unverified},
                             {"canSave", c.can_save},
                             {"unread", c.unread},
                             {"lastText", text_or_null(c.last_text)},
                             {"lastAt", number_or_null(c.last_at)},
                             {"open", c.open},
                             {"sessionState", forms::name_of(c.session_state)},
                             {"entries", entries}});
  }
  // Refers to the optional itself, not to its content, so it has to be tested before each use, as
  // the conditional below does.
  const auto& g = s.contact_chats.glimt;
  d["contactChats"] = {{"conversations", conversations},
                       {"attention", s.contact_chats.attention},
                       {"glimt", g ? Doc{{"id", g->id},
                                         {"key", g->key},
                                         {"name", g->name},
                                         {"unverified", g->unverified},
                                         {"text", text_or_null(g->text)}}
                                   : Doc(nullptr)},
                       {"error", text_or_null(s.contact_chats.error)}};
  d["identity"] = {{"loaded", s.identity.loaded},
                   {"enabled", s.identity.enabled},
                   {"handle", text_or_null(s.identity.handle)}};
  Doc calendars = Doc::array();
  for (const auto& c : s.calendar.calendars)
    calendars.push_back({{"id", c.id},
                         {"title", c.title},
                         {"sourceTitle", c.source_title},
                         {"colorHex", text_or_null(c.color_hex)}});
  // Start and end go through date_time, unlike the plain values used for times elsewhere, such as
  // receivedAt and at.
  Doc doors = Doc::array();
  for (const auto& c : s.calendar.doors)
    doors.push_back({{"calendarId", c.calendar_id},
                     {"uid", c.uid},
                     {"title", c.title},
                     {"start", date_time(c.start)},
                     {"end", date_time(c.end)},
                     {"meetingUrl", text_or_null(c.meeting_url)},
                     {"provider", text_or_null(c.provider)},
                     {"hasQevInvitation", c.has_qev_invitation}});
  d["calendar"] = {
      {"access", forms::name_of(s.calendar.access)}, {"calendars", calendars}, {"doors", doors}};
  return d;
}

// Appends the last sections in the same way as people: chat, transfers, recordings, curtain,
// updates and errors.
Doc records(const AppSnapshot& s, Doc d) {
  Doc messages = Doc::array();
  for (const auto& m : s.chat.messages)
    messages.push_back({{"id", m.id},
                        {"senderId", m.sender_id},
                        {"senderName", m.sender_name},
                        {"text", m.text},
                        {"at", m.at},
                        {"mine", m.mine},
                        {"system", m.system},
                        {"recordingPath", text_or_null(m.recording_path)},
                        {"transferId", text_or_null(m.transfer_id)}});
  const auto& g = s.chat.glimt;
  // The glimt here has other keys than the one in contactChats: messageId and senderName in place
  // of id, key, name and unverified.
  d["chat"] = {
      {"open", s.chat.open},
      {"messages", messages},
      {"unread", s.chat.unread},
      {"glimt",
       g ? Doc{{"messageId", g->message_id}, {"senderName", g->sender_name}, {"text", g->text}}
         : Doc(nullptr)}};
  Doc transfers = Doc::array();
  for (const auto& t : s.transfers) {
    // Made anew for each transfer, so the peers of one do not run on into the next.
    Doc peers = Doc::array();
    for (const auto& p : t.peers)
      peers.push_back(
          {{"peerId", p.peer_id}, {"state", forms::name_of(p.state)}, {"bytes", p.bytes}});
    transfers.push_back({{"tid", t.tid},
                         {"direction", forms::name_of(t.direction)},
                         {"name", t.name},
                         {"size", t.size},
                         {"state", forms::name_of(t.state)},
                         {"bytes", t.bytes},
                         {"error", text_or_null(t.error)},
                         {"finalPath", text_or_null(t.final_path)},
                         {"peers", peers},
                         {"at", t.at}});
  }
  d["transfers"] = transfers;
  const auto& c = s.recording_consent;
  // The whole section is null when there is no consent round to show. If there is one, all eight
  // keys are written, and the optional ones among them may be null.
  d["recordingConsent"] = c ? Doc{{"state", forms::name_of(c->state)},
                                  {"round", text_or_null(c->round)},
                                  {"consenters", c->consenters},
                                  {"localNeedsAnswer", c->local_needs_answer},
                                  {"mine", c->mine},
                                  {"initiatorName", text_or_null(c->initiator_name)},
                                  {"requestedAt", number_or_null(c->requested_at)},
                                  {"stopReason", name_or_null(c->stop_reason)}}
                            : Doc(nullptr);
  Doc recordings = Doc::array();
  for (const auto& r : s.meeting_recordings)
    recordings.push_back({{"id", r.id},
                          {"state", forms::name_of(r.state)},
                          {"error", name_or_null(r.error)},
                          {"droppedChunks", r.dropped_chunks},
                          {"undelivered", r.undelivered}});
  d["meetingRecordings"] = recordings;
  d["recordingAvailable"] = s.recording_available;
  Doc apps = Doc::array();
  // The os goes through core::text, as for the custom entries in the settings, so an application
  // is identified the same way in both places.
  for (const auto& a : s.curtain.apps)
    apps.push_back({{"identity", {{"os", core::text(a.identity.os)}, {"id", a.identity.id}}},
                    {"name", a.name},
                    {"builtin", a.builtin},
                    {"running", a.running}});
  // Not the same as settings.curtain: that one lists the custom entries, this one the applications
  // with their name and running state.
  d["curtain"] = {{"enabled", s.curtain.enabled}, {"apps", apps}};
  d["updates"] = {{"version", s.updates.version},
                  {"available", text_or_null(s.updates.available)},
                  {"notes", text_or_null(s.updates.notes)},
                  {"checking", s.updates.checking},
                  {"selfUpdating", s.updates.self_updating},
                  {"storeBuild", s.updates.store_build}};
  Doc errors = Doc::array();
  // error_class is written under the key "class", a name that C++ reserves and a member cannot
  // have.
  for (const auto& e : s.errors)
    errors.push_back({{"id", e.id},
                      {"class", forms::name_of(e.error_class)},
                      {"area", forms::name_of(e.area)},
                      {"text", e.text},
                      {"peerId", text_or_null(e.peer_id)}});
  d["errors"] = errors;
  return d;
}

// Builds the full document, with keys in the order of the assignments. That order shows in the
// dumped text but plays no part in the comparison, which sorts keys.
Doc as_value(const AppSnapshot& s) {
  Doc d;
  // d is null until this line; assigning through a key turns it into an object.
  d["revision"] = s.revision;
  d["callGeneration"] = s.call_generation;
  d["appVersion"] = s.app_version;
  d["settings"] = settings(s.settings);
  // The two capture fields lie flat in the snapshot but are nested in the document as
  // capture.window and capture.monitor.
  d["shell"] = {{"os", forms::name_of(s.shell.os)},
                {"session", forms::name_of(s.shell.session)},
                {"trayBackend", forms::name_of(s.shell.tray_backend)},
                {"layerShell", s.shell.layer_shell},
                {"capture",
                 {{"window", forms::name_of(s.shell.capture_window)},
                  {"monitor", forms::name_of(s.shell.capture_monitor)}}},
                {"pillMode", forms::name_of(s.shell.pill_mode)}};
  const auto& j = s.join;
  // The four door and error states of a join that has not begun still appear, as false or null,
  // since no key here depends on the state.
  d["join"] = {{"state", forms::name_of(j.state)},
               {"error", text_or_null(j.error)},
               {"errorCode", text_or_null(j.error_code)},
               {"code", text_or_null(j.code)},
               {"link", text_or_null(j.link)},
               {"waitingFor", text_or_null(j.waiting_for)},
               {"doorChallengePending", j.door_challenge_pending},
               {"doorChallengeResponding", j.door_challenge_responding},
               {"doorChallengeFailed", j.door_challenge_failed}};
  // With no reasons to report, the connection is still written, next to an empty array.
  Doc reasons = Doc::array();
  for (const auto& r : s.status.reasons)
    reasons.push_back({{"peerId", r.peer_id}, {"kind", forms::name_of(r.kind)}});
  d["status"] = {{"connection", forms::name_of(s.status.connection)}, {"reasons", reasons}};
  d["signaling"] = {{"state", forms::name_of(s.signaling.state)}, {"attempt", s.signaling.attempt}};
  d["me"] = participant(s.me);
  // Holds the entries of s.roster only; the local user is written separately under "me".
  Doc roster = Doc::array();
  for (const auto& p : s.roster) roster.push_back(participant(p));
  d["roster"] = roster;
  d["devices"] = {{"audioIn", devices(s.devices.audio_in)},
                  {"audioOut", devices(s.devices.audio_out)},
                  {"cameras", devices(s.devices.cameras)},
                  {"permissions",
                   {{"microphone", forms::name_of(s.devices.permissions.microphone)},
                    {"camera", forms::name_of(s.devices.permissions.camera)},
                    {"screen", forms::name_of(s.devices.permissions.screen)}}}};
  // cameraDevice is a full device object or null, not just an id.
  d["media"] = {
      {"cameraMode", forms::name_of(s.media.camera_mode)},
      {"cameraGate", forms::name_of(s.media.camera_gate)},
      {"cameraDevice", s.media.camera_device ? device(*s.media.camera_device) : Doc(nullptr)}};
  d["share"] = share(s.share);
  Doc items = Doc::array();
  for (const auto& r : s.reactions.items)
    items.push_back({{"id", r.id}, {"participantId", r.participant_id}, {"emoji", r.emoji}});
  d["reactions"] = {
      {"open", s.reactions.open}, {"window", forms::name_of(s.reactions.window)}, {"items", items}};
  // The document is moved into people, and its result, a temporary, moves on into records. Passing
  // d without the move would copy the whole tree and add that cost to the benchmark.
  return records(s, people(s, std::move(d)));
}

std::string dump(const AppSnapshot& s) {
  return as_value(s).dump(-1, ' ', false, Doc::error_handler_t::replace);
}

// Both forms hold the same document (the 32-bit frame rate aside, which
// nlohmann prints with its 64-bit digits).
void check_same_document(const AppSnapshot& s) {
  // Both texts are parsed into the sorted kind of value, so they are compared by content.
  // Differences in key order or in escaping do not count.
  auto ours = nlohmann::json::parse(s.to_json().value());
  auto theirs = nlohmann::json::parse(dump(s));
  // Only this key is removed, and on both sides; the rest of share is still compared.
  ours["share"].erase("fps");
  theirs["share"].erase("fps");
  // Times for two different documents would not be comparable, so the run stops here. Unlike an
  // assert, this also holds in builds with NDEBUG.
  if (ours != theirs) {
    std::fprintf(stderr, "the two builders disagree\n");
    std::abort();
  }
}

void BM_SnapshotOnePassWriter(benchmark::State& state) {
  const AppSnapshot s = testing::in_call_snapshot();
  // Runs ahead of the loop, so its parsing and building are not part of the measured time.
  check_same_document(s);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The result is created and freed within one iteration, so the time includes releasing its
    // memory.
    auto text = s.to_json();
    bytes = text->size();
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(text);
  }
  // The size from the last iteration. The snapshot does not change during the loop, so one value
  // stands for all rounds.
  state.counters["bytes"] = static_cast<double>(bytes);
  // Total bytes over the run, from which the library works out a rate: 1,000 iterations of 8,000
  // bytes count as 8,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotOnePassWriter);

// The counterpart to the writer above, on the same fixture. It does not compare the documents
// itself; that happens only in the other benchmark, so a filter that selects just this one skips
// the check.
void BM_SnapshotNlohmannValueAndDump(benchmark::State& state) {
  const AppSnapshot s = testing::in_call_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // One iteration covers building the tree, printing it and freeing it again, which is the full
    // price of this way of making the text.
    std::string text = dump(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // May differ a little from the writer's count even though the documents agree, because fps can
  // be printed with more digits here.
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotNlohmannValueAndDump);

}  // namespace
}  // namespace qev::app::state

BENCHMARK_MAIN();
