/*
 * Records one meeting round at a time. start_round opens a session folder and a writer, and puts
 * the recording's sink into a shared slot, from which the microphone consumer and the remote audio
 * taps pick it up. Chat, shared files and screen recordings are added while the round is active; a
 * pause keeps everything open, so the same round can resume. finish_current empties the slot and
 * moves the whole recording into a job on the blocking pool, which wait_captured can wait for.
 */
#include "qev/app/recording/meeting_recordings.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/conversions.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/recording/handoff_task.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/app/recording/screen_videos.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/log/log.hpp"
#include "qev/media/device_gate.hpp"
#include "qev/media/worker_microphone.hpp"
#include "tavro/support/random.hpp"

namespace qev::app::recording {

namespace {

constexpr std::string_view kMeetingTarget = "qev::recording";

// An id is 32 or 10 characters of lowercase hex; uppercase letters fail.
bool participant_id_form(std::string_view id) {
  if (id.size() != 32 && id.size() != 10) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id is normally the recording's own; start_round passes the round's id when no uuid could be
// made.
void start_failed(surface::App& app, const std::string& id, RecordingError error) {
  QEV_WARN(kMeetingTarget)
      .text("error", forms::EnumForm<RecordingError>::names.text(error))
      .msg("a meeting recording could not start");
  update_meeting_recording_entry(app, id, RecordingState::Failed, error, 0, 0);
}

}  // namespace

RecordingDeps system_recording_deps() {
  RecordingDeps d;
  d.new_uuid = []() -> std::optional<proto::Uuid> {
    proto::Uuid u;
    tavro::support::random_fill(u.bytes);
    // Sets the version and variant bits of a random (version 4) uuid and keeps the other bits:
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
  };
  d.now_unix_ms = []() -> std::optional<std::int64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 yields no time, and start_round then fails the recording instead of
    // storing a negative start.
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  };
  // A steady clock, so a change of the system time during a recording does not shift the instants
  // of the audio chunks.
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.recordings_root = [](surface::App& app) -> std::optional<std::filesystem::path> {
    auto slot = app.managed().get<engine_bridge::SettingsStoreSlot>();
    if (!slot) return std::nullopt;
    return recordings_folder(slot->store.data_folder());
  };
  d.microphone = [](surface::App& app) { return media::make_worker_microphone(app.env()); };
  return d;
}

std::string display_name_or_guest(std::string_view name) {
  auto normalized = core::normalize_display_name(name);
  return normalized.empty() ? std::string("Guest") : normalized;
}

// The result follows the roster's order, not that of the consenters. A consenter who is missing
// from the roster or whose id has the wrong form is left out.
std::vector<TrackIdentity> consenter_track_identities(const state::AppSnapshot& snapshot,
                                                      const std::vector<std::string>& consenters) {
  std::vector<TrackIdentity> out;
  for (const auto& p : snapshot.roster) {
    if (std::find(consenters.begin(), consenters.end(), p.id) == consenters.end()) continue;
    if (!participant_id_form(p.id)) continue;
    out.push_back({p.id, p.id, display_name_or_guest(p.name)});
  }
  return out;
}

// All that belongs to one recording. While it is reachable through current_, the worker, files and
// chat are set, because start_round stores it only after creating them; the other methods rely on
// this and dereference them unchecked.
struct MeetingRecordings::Recording {
  proto::Uuid round;
  std::uint64_t generation = 0;
  std::string id;  // the call uuid, the session folder's name
  fs::path folder;
  std::int64_t t0_ms = 0;
  // The steady counterpart of t0_ms: the writer is given this instant, while t0_ms dates the
  // session, its files and its chat.
  Instant started{};
  std::vector<std::string> consenters;
  std::string local_id;
  // False while the round is paused: chat, shared files and the microphone are then refused, but
  // the recording stays open.
  bool active = true;
  std::shared_ptr<RecorderSink> sink = std::make_shared<RecorderSink>();
  std::optional<RecordingWorker::Started> worker;
  std::unique_ptr<RecordingFiles> files;
  std::optional<calls::RecordingChat> chat;
  bool chat_full_logged = false;
  // Shared with the outcome callbacks, so an outcome that arrives after the hand-off still finds
  // its tracker.
  std::shared_ptr<ScreenRecordingTracker> screens = std::make_shared<ScreenRecordingTracker>();
};

// Captures run on the blocking pool; this counts them for wait_captured.
struct MeetingRecordings::Captures {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The pool job shares ownership of this struct, so it can count down even when
  // the MeetingRecordings object is already gone.
  std::size_t running = 0;
};

MeetingRecordings::MeetingRecordings(surface::App& app, RecordingDeps deps)
    : app_(app), deps_(std::move(deps)), captures_(std::make_shared<Captures>()) {}

// Hands a running recording off but does not wait for the job; call wait_captured() first where
// the end matters.
MeetingRecordings::~MeetingRecordings() {
  finish_current(std::nullopt);
}

// Entries are added or overwritten, never erased, so a participant who left before the end can
// still become a recipient.
void MeetingRecordings::note_participants(const engine::SessionView& view) {
  for (const auto& p : view.participants) {
    participant_names_[p.id] = display_name_or_guest(p.name);
    // The contact identity a participant proved: what a saved contact is known by.
    if (p.verified && p.card_contact) participant_identities_[p.id] = *p.card_contact;
  }
}

// Resumes the current recording if round and generation both match, otherwise ends it and starts a
// new one. The consenters are read again after a suspension, so the caller's vector must live
// until the coroutine is done.
boost::asio::awaitable<void> MeetingRecordings::start_round(
    std::uint64_t generation, const proto::Uuid& round, const std::vector<std::string>& consenters,
    std::optional<std::filesystem::path> folder) {
  auto st = app_.managed().get<state::AppState>();
  // One snapshot serves the whole start, so the mute state, the chosen device, the names and the
  // roster all belong to the same moment.
  const auto snapshot = st ? st->snapshot() : state::AppSnapshot{};
  const auto identities = consenter_track_identities(snapshot, consenters);
  local_muted_ = snapshot.me.muted;
  microphone_ = devices::resolve_audio_input(snapshot.settings.devices.audio_in).device;

  // The same round of the same call resumes.
  if (current_ && current_->round == round && current_->generation == generation) {
    // A resume keeps the id, folder, writer and sink. The consenters are replaced, and the writer
    // learns the participants before it is set active, so the first chunks of the resumed part
    // find their names.
    current_->consenters = consenters;
    current_->chat->cover({consenters.begin(), consenters.end()});
    (void)current_->worker->control.queue().push(ParticipantsUpdate{identities});
    (void)current_->worker->control.queue().push(SetActive{true});
    current_->active = true;
    update_meeting_recording_entry(app_, current_->id, RecordingState::Recording, std::nullopt, 0,
                                   0);
    aim_screen_recordings(folder);
    // The manifest names who consented to this part of the round too.
    auto written = co_await calls::run_blocking([session = current_->folder, consenters] {
      return write_recording_consenters(session, consenters);
    });
    // The outer result is that of the pool job, the inner one that of the write. A failure is only
    // logged, and the recording goes on.
    if (!written || !*written) {
      QEV_WARN(kMeetingTarget).msg("the resumed round's consenters could not be journalled");
    }
    co_await open_microphone();
    co_return;
  }
  // There is one slot and one current_, so whatever else was being recorded is handed off before
  // the new recording takes over.
  finish_current(std::nullopt);
  // (The call's own data folder is where its screen recordings go first.)
  const auto recordings = deps_.recordings_root ? deps_.recordings_root(app_) : std::nullopt;
  if (!recordings) co_return;  // no data folder: nothing can be recorded
  // A start the machine cannot give an id or a time fails this recording only.
  const auto uuid = deps_.new_uuid();
  if (!uuid) {
    start_failed(app_, round.to_string(), RecordingError::Disk);
    co_return;
  }
  const std::string id = uuid->to_string();
  const auto t0 = deps_.now_unix_ms();
  if (!t0) {
    start_failed(app_, id, RecordingError::Disk);
    co_return;
  }
  if (!participant_id_form(snapshot.me.id)) co_return;
  const std::string local_name = display_name_or_guest(snapshot.me.name);
  // Stays empty when there is no join code or the code does not parse; the recording starts all
  // the same.
  std::string room;
  if (snapshot.join.code)
    if (auto code = core::InviteCode::parse(*snapshot.join.code))
      room = core::RoomId::from_invite_code(core::kAdHocRoomLabel, code->str()).str();

  auto rec = std::make_unique<Recording>();
  rec->round = round;
  rec->generation = generation;
  rec->id = id;
  rec->t0_ms = *t0;
  // Taken from the same clock as the instants of the audio chunks, so the two can be compared.
  rec->started = deps_.now();
  rec->consenters = consenters;
  rec->local_id = snapshot.me.id;
  const auto session =
      SessionRecord::started(id, rfc3339_utc_millis(*t0), std::move(room), consenters);
  // The recording's audio is taken from its start on: until the folder and the
  // writer are ready it waits in the writer's queue (the participants first,
  // so remote chunks find their names), each chunk with its capture instant.
  auto opened = RecordingWorker::open(rec->sink);
  (void)opened.control.queue().push(ParticipantsUpdate{identities});
  // From here on the taps reach this sink, although the writer does not run yet. Setting it only
  // after the folder exists would lose the audio of the time the disk takes.
  slot_->set(rec->sink);
  // Undoes the early start: the slot is emptied first so that no tap picks the sink up anew, then
  // the sink is closed and the failure shown.
  const auto not_started = [&](RecordingError error) {
    slot_->set(nullptr);
    rec->sink->close();
    start_failed(app_, id, error);
  };
  // Disk work goes to the blocking pool so the executor is not held up. A failed pool job is
  // reported as a Disk error, a failure inside it with its own error.
  auto made = co_await calls::run_blocking(
      [root = *recordings, session] { return create_session_folder(root, session); });
  if (!made || !*made) {
    not_started(made ? made->error() : RecordingError::Disk);
    co_return;
  }
  rec->folder = std::move(**made);
  // The folder has its writer until the session is captured.
  if (auto lib = app_.managed().get<RecordingLibrary>()) lib->hold(id);
  auto worker = RecordingWorker::run(std::move(opened), rec->folder, rec->started,
                                     {snapshot.me.id, snapshot.me.id, local_name},
                                     session_journal(rec->folder));
  if (!worker) {
    // Without this release, a retry of this id would poll until the library stops.
    if (auto lib = app_.managed().get<RecordingLibrary>()) lib->release(id);
    not_started(RecordingError::Disk);
    co_return;
  }
  rec->worker.emplace(std::move(worker).value());
  rec->files = std::make_unique<RecordingFiles>(rec->folder, *t0);
  rec->chat.emplace(*t0, std::set<std::string>(consenters.begin(), consenters.end()));
  slot_->set(rec->sink);
  // Stored last, once the worker, files and chat exist. The calls below need it: both return at
  // once when there is no current recording.
  current_ = std::move(rec);
  update_meeting_recording_entry(app_, id, RecordingState::Recording, std::nullopt, 0, 0);
  aim_screen_recordings(folder);
  co_await open_microphone();
}

// Stops the inputs but keeps the recording, its folder and its writer. A later start_round with
// the same round and generation continues it. A round other than the current one is ignored.
void MeetingRecordings::pause_round(std::uint64_t, const proto::Uuid& round) {
  if (!current_ || current_->round != round) return;
  const auto targets = screen_recording_targets(app_.managed());
  targets->pause_target(round);
  targets->pause_local_share_recording(current_->generation, round);
  media::TranscriptionWorker::stop(*capture_slot_);  // the next open waits for its end
  (void)current_->worker->control.queue().push(SetActive{false});
  current_->active = false;
}

// The call's data folder takes the screen recordings until the capture carries them.
void MeetingRecordings::aim_screen_recordings(const std::optional<std::filesystem::path>& folder) {
  if (!current_) return;
  const auto targets = screen_recording_targets(app_.managed());
  // Each outcome also reaches the snapshot: a chat line for a kept file, or the error entry.
  auto to_snapshot = std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
      [&app = app_, generation = current_->generation, round = current_->round,
       new_uuid = deps_.new_uuid, now_ms = deps_.now_unix_ms](const ScreenRecordingOutcome& o) {
        if (o.kind == ScreenRecordingOutcome::Kind::Failed) {
          // Checked against the call service as it is then: a late failure
          // of an older round is not shown.
          boost::asio::co_spawn(app.runtime().executor(),
                                report_screen_recording_failure(app, o, generation, round),
                                boost::asio::detached);
          return;
        }
        // A kept file needs an id and a time for its chat line. If either cannot be had, an empty
        // id or 0 is passed and the outcome is still reported.
        const auto id = new_uuid ? new_uuid() : std::nullopt;
        update_screen_recording_error(app, generation, o, id ? id->to_string() : std::string(),
                                      now_ms ? now_ms().value_or(0) : 0);
      });
  if (!folder) {
    // Nowhere to write: a running local share's recording fails at once.
    if (targets->local_share_running(current_->generation)) {
      ScreenRecordingOutcome failed;
      failed.kind = ScreenRecordingOutcome::Kind::Failed;
      failed.error = ScreenRecordingError::StorageUnavailable;
      (*to_snapshot)(failed);
    }
    return;
  }
  // Makes one outcome callback per sharer. An empty sharer stands for the local share, as in the
  // call at the end of this method; the target gets the factory itself, for the shares of peers.
  ScreenOutcomeFactory outcomes = [screens = current_->screens,
                                   to_snapshot](const std::optional<std::string>& sharer) {
    return track_screen_outcomes(screens, sharer, to_snapshot);
  };
  targets->set_target(current_->generation, current_->round, *folder, outcomes);
  (void)targets->start_local_share_recording(current_->generation, current_->round, *folder,
                                             outcomes(std::nullopt));
}

void MeetingRecordings::round_ended(const proto::Uuid& round) {
  finish_current(round);
}

// A peer's share recorded for the round ends with it.
void MeetingRecordings::video_round_ended(const proto::Uuid& round) {
  // The recording of the local share is not stopped here; pause_round and finish_current do that.
  screen_recording_targets(app_.managed())->clear_target(round);
}

void MeetingRecordings::finish() {
  finish_current(std::nullopt);
}

std::shared_ptr<engine::RemoteAudioSinks> MeetingRecordings::audio_taps(
    std::shared_ptr<engine::RemoteAudioSinks> inner) {
  // The taps hold the slot rather than a sink, so one set of taps serves each recording that
  // follows and passes audio to none while the slot is empty.
  return std::make_shared<RecordingAudioTaps>(slot_, std::move(inner), deps_.now);
}

std::shared_ptr<engine::RemoteVideoSinks> MeetingRecordings::video_taps(
    std::shared_ptr<engine::RemoteVideoSinks> inner) {
  return std::make_shared<ScreenVideoTaps>(screen_recording_targets(app_.managed()),
                                           std::move(inner));
}

std::shared_ptr<RecorderSink> MeetingRecordings::sink() const {
  return current_ ? current_->sink : nullptr;
}

// Keeps a file only while the round is active and only from the local participant or a consenter;
// other senders are dropped silently. The hold is an opaque owner that is passed on along with the
// path.
void MeetingRecordings::keep_shared_file(const proto::Uuid& file_id, const std::string& sender_id,
                                         std::string_view name, const std::filesystem::path& path,
                                         std::shared_ptr<const void> hold) {
  if (!current_ || !current_->active) return;
  const auto& c = current_->consenters;
  if (sender_id != current_->local_id && std::find(c.begin(), c.end(), sender_id) == c.end())
    return;
  // The name comes from the roster, and for the local participant from the own entry, which wins.
  // A sender found in neither is stored as "Guest".
  std::string sender_name = "Guest";
  if (auto st = app_.managed().get<state::AppState>()) {
    const auto snapshot = st->snapshot();
    for (const auto& p : snapshot.roster)
      if (p.id == sender_id) sender_name = display_name_or_guest(p.name);
    if (sender_id == snapshot.me.id) sender_name = display_name_or_guest(snapshot.me.name);
  }
  current_->files->keep(file_id, {sender_id, sender_name}, name, path,
                        deps_.now_unix_ms().value_or(0), std::move(hold));
}

void MeetingRecordings::record_chat(const std::vector<calls::CallChatMessage>& messages,
                                    std::string_view own_id, std::string_view own_name,
                                    std::int64_t call_start_ms) {
  if (!current_ || !current_->active) return;
  calls::record_chat_messages(&*current_->chat, messages, own_id, own_name, call_start_ms);
  // The exchange returns the old flag, so the warning is logged once per recording and not for
  // each further batch of messages.
  if (current_->chat->full() && !std::exchange(current_->chat_full_logged, true)) {
    QEV_WARN(kMeetingTarget).msg("the meeting recording keeps no more chat messages");
  }
}

// Takes only finished incoming transfers with a known sender and a saved path. The transfer's own
// id is the file id, so a transfer that is listed again comes with the same id.
void MeetingRecordings::keep_shared_files(const std::vector<engine::TransferView>& transfers) {
  for (const auto& t : transfers)
    if (t.incoming && t.state.kind == files::StateKind::Done && !t.sender.empty() && t.saved_as)
      keep_shared_file(t.tid, t.sender, t.name, *t.saved_as);
}

// A new id is drawn for each file on each call, so a file passed twice would arrive under two ids:
// hand each sent file in once. If no id can be made, the file is left out.
void MeetingRecordings::note_sent_files(const std::vector<calls::SentFile>& files) {
  if (!current_ || !current_->active) return;
  for (const auto& f : files) {
    const auto id = deps_.new_uuid ? deps_.new_uuid() : std::nullopt;
    if (id) keep_shared_file(*id, current_->local_id, f.name, f.path, f.hold);
  }
}

// Without a round it ends whatever runs; with one, only the recording of that round, so a late end
// of an older round does not touch its successor.
void MeetingRecordings::finish_current(std::optional<proto::Uuid> round) {
  if (!current_ || (round && current_->round != *round)) return;
  // Empties current_ before anything else, so a second call finds nothing to end and a recording
  // is handed off once.
  std::shared_ptr<Recording> rec(std::move(current_));
  // The chat texts go with the files into the session's chat.
  if (rec->chat && rec->files)
    for (const auto& m : rec->chat->messages())
      rec->files->keep_text(m.id, {m.sender_id, m.sender_name}, m.text, m.at_ms);
  // The screen recordings end before the recording itself.
  const auto targets = screen_recording_targets(app_.managed());
  targets->clear_target(rec->round);
  targets->stop_local_share_recording(rec->generation, rec->round);
  // Cuts the sink off from the taps and the microphone before the hand-off. The sink is not closed
  // here; it travels along in the inputs.
  slot_->set(nullptr);
  media::TranscriptionWorker::stop(*capture_slot_);
  update_meeting_recording_entry(app_, rec->id, RecordingState::Processing, std::nullopt, 0, 0);
  HandoffInputs in;
  in.id = rec->id;
  in.folder = rec->folder;
  in.local_name = display_name_or_guest(local_name());
  // Worked out now, from the names and identities known at the end of the round, because the pool
  // job has no access to this object.
  in.recipients = recipients(rec->consenters, rec->local_id);
  in.files = std::move(rec->files);
  in.sink = rec->sink;
  if (rec->worker) in.worker.emplace(std::move(*rec->worker));
  in.screen_recordings = rec->screens;
  // The end is taken here and not in the job, so time spent waiting in the pool's queue does not
  // lengthen the recording.
  in.end = deps_.now();
  const auto lib = app_.managed().get<RecordingLibrary>();
  if (lib) {
    // Counted before the job is posted, so a job still waiting in the queue is already visible to
    // those who watch the count. The same holds for running below.
    lib->capture_started();
    in.screen_recording_wait = lib->options().screen_recording_wait;
  }
  {
    std::lock_guard lock(captures_->mu);
    ++captures_->running;
  }
  // The inputs own a unique_ptr and cannot be copied; behind a shared_ptr the handler can be. The
  // app is held by reference and must outlive the job, which wait_captured() makes it possible to
  // ensure.
  boost::asio::post(calls::blocking_pool(), [in = std::make_shared<HandoffInputs>(std::move(in)),
                                             captures = captures_, &app = app_]() mutable {
    run_handoff_task(app, std::move(*in));
    std::lock_guard lock(captures->mu);
    --captures->running;
    captures->cv.notify_all();
  });
}

std::string MeetingRecordings::local_name() const {
  auto st = app_.managed().get<state::AppState>();
  return st ? st->snapshot().me.name : std::string();
}

// Lists the consenters in their own order, without the local participant. With consenters A, B and
// C, A local and only B's identity proved, the result is B alone.
std::vector<forms::Recipient> MeetingRecordings::recipients(
    const std::vector<std::string>& consenters, const std::string& local_id) const {
  std::vector<forms::Recipient> out;
  for (const auto& c : consenters) {
    if (c == local_id) continue;
    const auto name = participant_names_.find(c);
    const auto identity = participant_identities_.find(c);
    // Without a proved identity nobody could be served: such a consenter is no recipient.
    if (name == participant_names_.end() || identity == participant_identities_.end()) continue;
    out.push_back({identity->second, name->second, false});
  }
  return out;
}

namespace {
// The local voice into whichever recording runs; never waits.
class RecordingMicrophone final : public media::TranscriptionConsumer {
 public:
  RecordingMicrophone(std::shared_ptr<const SinkSlot> slot, std::function<Instant()> now)
      : slot_(std::move(slot)), now_(std::move(now)) {}
  bool accept(std::span<const float> samples) override {
    // The sink is looked up for each block of samples, so a switch to another recording takes
    // effect at the next block and the capture need not restart.
    auto sink = slot_->get();
    if (sink && sink->is_open())
      sink->push(Mono16kChunk{std::nullopt, now_(), {samples.begin(), samples.end()}});
    // Reports true even when no sink took the samples, so the capture is not told that nothing is
    // being recorded.
    return true;
  }

 private:
  std::shared_ptr<const SinkSlot> slot_;
  std::function<Instant()> now_;
};
}  // namespace

// True means the old capture has ended and its slot is clear for a new start; false means it did
// not end within the limit.
boost::asio::awaitable<bool> MeetingRecordings::stop_capture_and_wait() {
  if (!capture_) {
    capture_slot_->clear();
    co_return true;
  }
  media::TranscriptionWorker::stop(*capture_slot_);
  // Shared with the pool job, which then owns the worker for as long as it waits, whatever becomes
  // of this object.
  auto worker = std::make_shared<media::TranscriptionWorker>(std::move(*capture_));
  capture_.reset();
  const auto limit = deps_.capture_end_limit;
  const auto ended =
      co_await calls::run_blocking([worker, limit] { return worker->wait_finished(limit); });
  // A pool job that failed counts as not ended. The slot is then left uncleared, since the old
  // capture may still be using it.
  if (!ended || !*ended) co_return false;
  capture_slot_->clear();
  co_return true;
}

boost::asio::awaitable<void> MeetingRecordings::open_microphone() {
  // Does nothing while muted, paused or without a recording, so both the start of a round and an
  // unmute can call it freely.
  if (local_muted_ || !current_ || !current_->active || capture_stuck_) co_return;
  // A capture that would not end keeps the microphone closed for good.
  if (!co_await stop_capture_and_wait()) {
    capture_stuck_ = true;
    co_return;
  }
  // Without a microphone the recording goes on with the other participants' audio; the same holds
  // when the start below fails.
  if (media::real_devices_disabled(app_.env())) {
    QEV_WARN(kMeetingTarget).msg("the microphone is not available for the meeting recording");
    co_return;
  }
  auto source = deps_.microphone ? deps_.microphone(app_) : nullptr;
  auto consumer = std::make_shared<RecordingMicrophone>(slot_, deps_.now);
  // A missing source is turned into an error result, so it takes the same path as a capture that
  // fails to start.
  auto started = source ? media::TranscriptionWorker::start(*capture_slot_, std::move(source),
                                                            microphone_, consumer)
                        : tavro::support::Result<media::TranscriptionWorker, std::uint8_t>(
                              tavro::support::err(std::uint8_t{4}));
  if (!started) {
    QEV_WARN(kMeetingTarget).msg("the microphone could not start for the meeting recording");
    co_return;
  }
  // capture_ is empty at this point, because the wait above moved the old worker out.
  capture_.emplace(std::move(started).value());
}

// Only asks the capture to stop and does not wait, so muting returns at once; the next
// open_microphone waits for the end.
void MeetingRecordings::microphone_muted() {
  local_muted_ = true;
  media::TranscriptionWorker::stop(*capture_slot_);
}

boost::asio::awaitable<void> MeetingRecordings::microphone_unmuted() {
  local_muted_ = false;
  co_await open_microphone();
}

// Blocks the calling thread without a time limit until the posted jobs are done. A recording still
// running is not counted, so finish() has to come first.
void MeetingRecordings::wait_captured() {
  std::unique_lock lock(captures_->mu);
  captures_->cv.wait(lock, [&] { return captures_->running == 0; });
}

void register_meeting_recordings(calls::Calls& calls, RecordingDeps deps) {
  // The factory keeps its own copy of the dependencies and makes a new MeetingRecordings each time
  // it is called.
  calls.deps().make_recorders = [deps](surface::App& app) {
    return std::make_shared<MeetingRecordings>(app, deps);
  };
}

}  // namespace qev::app::recording
