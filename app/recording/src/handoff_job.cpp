/*
 * Moves a recorded session from its saved stage into a package in the container, and deletes the
 * local recording once nobody needs it. run_handoff_job reads the session record, advances its
 * stage and saves after each advance, so a later run goes on from the last saved stage. A captured
 * session is packed as audio and video, a transcribed one as its transcript; both go through
 * place_package, which writes the manifest after the files. settle then decides whether the folder
 * can go.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "gofa/audio/wav.hpp"
#include "qev/app/recording/handoff_job.hpp"
#include "qev/app/recording/track_writer.hpp"
#include "qev/log/log.hpp"
#include "tavro/graph/change_bus.hpp"
#include "tavro/graph/container.hpp"
#include "tavro/graph/core_store.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using forms::SessionStage;
using tavro::support::err;

namespace {

constexpr std::string_view kHandoffTarget = "qev::recording";
using JobResult = tavro::support::Result<HandoffDone, HandoffError>;

// A track's file: one plain name "track-….wav" inside the session folder.
std::optional<fs::path> track_file(const fs::path& folder, const TrackEntry& t) {
  const std::string_view f = t.file;
  // The explicit length 4 keeps the NUL character in the searched set, where a view of the bare
  // literal would end before it. With separators refused, a name from the session record cannot
  // lead out of the folder.
  if (f.size() <= 5 || !f.starts_with("track-") || !f.ends_with(".wav") ||
      f.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos || f == "." ||
      f == "..")
    return std::nullopt;
  return folder / f;
}

std::optional<struct stat> plain_file(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as no plain file, whatever it
  // points to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The first `n` bytes; none when the file cannot be opened or read.
std::optional<std::string> head_bytes(const fs::path& path, std::size_t n) {
  // O_NOFOLLOW keeps to the rule of plain_file: should the file be replaced by a link after that
  // check, the open fails.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A read may bring fewer bytes than asked, so it repeats until n are there. An interrupted
    // call is retried; the end of the file leaves got short and gives no result.
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got != n) return std::nullopt;
  return out;
}

// Reads a little-endian number of at most four bytes: 80 3E 00 00 becomes 0x3E80, which is 16'000.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits.
std::uint32_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// The header our track writer puts first: PCM, mono, 16 kHz, 16 bits.
bool canonical_wav_header(std::string_view h) {
  // The caller must pass the whole 44 bytes, since substr throws when it starts past the end. The
  // numbers have to agree: 16'000 samples of 2 bytes make the 32'000 bytes per second. The two
  // length fields, at 4 and 40, are not compared here.
  return h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE" && h.substr(12, 4) == "fmt " &&
         le(h, 16, 4) == 16 && le(h, 20, 2) == 1 && le(h, 22, 2) == 1 && le(h, 24, 4) == 16'000 &&
         le(h, 28, 4) == 32'000 && le(h, 32, 2) == 2 && le(h, 34, 2) == 16 &&
         h.substr(36, 4) == "data";
}

tavro::support::Result<void, HandoffError> save(const SessionRecord& s, const fs::path& folder) {
  return write_session_json(s, folder);
}

void notify_gofa(const fs::path& container, const std::string& call_uuid) {
  namespace tg = tavro::graph;
  const tg::Container c{container};
  std::string failure;
  // A failure from here on is only logged, because the package is already in place and the
  // hand-off still counts as done. The bus is posted after the event is appended, so whoever it
  // wakes can find the event.
  auto store = tg::CoreStore::open(c);
  if (!store) {
    failure = store.error().text();
  } else if (auto appended = store->append_event(
                 "call.recorded", tg::Urn::make(tg::SuiteApp::Qev, "call", call_uuid), "{}",
                 tg::SuiteApp::Qev);
             !appended) {
    failure = appended.error().text();
  } else {
    tg::ChangeBus::open(container).post();
    return;
  }
  QEV_WARN(kHandoffTarget)
      .text("error", failure)
      .msg("gofa could not be notified; it imports the call at its next start");
}

// Deletes what is left of the recording once Gofa and every recipient are served.
JobResult settle(SessionRecord& s, const fs::path& folder, const fs::path& container) {
  if (std::any_of(s.recipients.begin(), s.recipients.end(),
                  [](const auto& r) { return !r.delivered; }))
    return HandoffDone{};
  // A session that awaits a result keeps its files until that result is in the record.
  if (s.awaits_result && !s.result) return HandoffDone{};
  struct stat st {};
  const fs::path package = tavro::graph::handoff_dir({container}) / s.call_uuid;
  // Only ENOENT shows that the package is gone. If it is still there, or lstat fails for another
  // reason, the local recording stays.
  if (::lstat(package.c_str(), &st) == 0 || errno != ENOENT) return HandoffDone{};
  return delete_local_recording(s, folder);
}

struct Source {
  fs::path path;
  std::uint64_t size = 0;
  std::string name;  // in the package
};

// The sources of an audio package after their checks.
tavro::support::Result<std::vector<Source>, HandoffError> audio_sources(const SessionRecord& s,
                                                                        const fs::path& folder) {
  std::vector<Source> out;
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto path = track_file(folder, s.tracks[i]);
    if (!path) return err(HandoffError::Invalid);
    const auto st = plain_file(*path);
    // 44 bytes is the header alone, so a track without samples is accepted. This limit is
    // exclusive, while the one for videos below still admits its exact value.
    if (!st || static_cast<std::uint64_t>(st->st_size) < 44 ||
        static_cast<std::uint64_t>(st->st_size) >= kTrackBytesLimit)
      return err(HandoffError::Invalid);
    const auto header = head_bytes(*path, 44);
    if (!header) return err(HandoffError::Disk);
    if (!canonical_wav_header(*header)) return err(HandoffError::Invalid);
    // Numbered by position from 1, just as audio_package_manifest does it; the two must stay alike
    // or the manifest would name the wrong files.
    out.push_back({*path, static_cast<std::uint64_t>(st->st_size), package_track_name(i + 1)});
  }
  std::uint64_t total = 0;
  for (const auto& v : s.videos) {
    const fs::path path = folder / v.file;
    const auto st = plain_file(path);
    const auto size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    // Eight bytes hold the size and the type of an MP4 file's first box; the type "ftyp" stands at
    // offset 4.
    if (!st || size < 8 || size > kVideoBytesLimit) return err(HandoffError::Invalid);
    const auto header = head_bytes(path, 8);
    if (!header) return err(HandoffError::Disk);
    if (header->substr(4, 4) != "ftyp") return err(HandoffError::Invalid);
    total += size;
    if (total > kVideosTotalLimit) return err(HandoffError::Invalid);
    out.push_back({path, size, v.file});
  }
  return out;
}

// Places the files and then the manifest; tells Gofa.
tavro::support::Result<void, HandoffError> place_package(
    const fs::path& container, const std::string& call_uuid, const std::vector<Source>& files,
    const std::vector<CarriedAttachment>& attachments, const fs::path& folder,
    std::string_view manifest) {
  std::error_code ec;
  // canonical fails when the container does not exist, and it resolves links, so the directories
  // below are made under the real path.
  const fs::path root = fs::canonical(container, ec);
  if (ec) return err(HandoffError::Disk);
  // One level at a time, parents first, since each step needs the directory made by the one
  // before.
  for (const auto& [parent, name] : {std::pair{root, std::string("handoff")},
                                     {root / "handoff", std::string("call")},
                                     {root / "handoff" / "call", call_uuid}})
    if (auto made = ensure_package_dir(parent, name); !made)
      return err(placement_error(made.error()));
  const fs::path package = root / "handoff" / "call" / call_uuid;
  for (const auto& f : files)
    if (auto placed = place_package_file(f.path, f.size, package, f.name); !placed)
      return err(placement_error(placed.error()));
  for (const auto& a : attachments)
    if (auto placed = place_package_file(folder / a.reference, a.byte_count, package, a.reference);
        !placed)
      return err(placement_error(placed.error()));
  // Written after every file is placed, so a package with a manifest has all its files.
  if (auto written = write_package_manifest(package, manifest); !written)
    return err(placement_error(written.error()));
  notify_gofa(container, call_uuid);
  return {};
}

}  // namespace

std::string_view handoff_error_text(HandoffError e) {
  switch (e) {
    case HandoffError::Disk:
      return "the recording files could not be read or written";
    case HandoffError::NoContainer:
      return "the gofa container is not available";
    case HandoffError::Conflict:
      return "a different hand-off for this call already exists";
    case HandoffError::Invalid:
      return "the recording is invalid";
  }
  return "the recording is invalid";
}

JobResult delete_local_recording(const SessionRecord& s, const fs::path& folder) {
  const auto gone = [](const fs::path& p) {
    std::error_code ec;
    // remove reports no error for a file that is already missing, so a deletion that was cut short
    // can be run again.
    fs::remove(p, ec);
    return !ec;
  };
  // A track whose name track_file refuses is passed over, not deleted.
  for (const auto& t : s.tracks)
    if (const auto path = track_file(folder, t); path && !gone(*path))
      return err(HandoffError::Disk);
  if (!gone(folder / kTranscriptName)) return err(HandoffError::Disk);
  for (const char* sub : {"video", "share", "context"}) {
    std::error_code ec;
    fs::remove_all(folder / sub, ec);  // a link is removed, never followed
    if (ec) return err(HandoffError::Disk);
  }
  // The session record goes last: as long as it exists, a later run can read the folder and carry
  // on deleting.
  if (!gone(folder / kManifestName)) return err(HandoffError::Disk);
  // rmdir takes only an empty folder. If something else is left in it, the job still succeeds, but
  // the first value is false.
  return HandoffDone{::rmdir(folder.c_str()) == 0, false};
}

JobResult run_handoff_job(const fs::path& folder, const std::optional<fs::path>& container) {
  auto read = read_session_json(folder);
  if (!read) return err(read.error());
  SessionRecord s = std::move(read).value();

  if (s.stage == SessionStage::Recording) {
    // A recording that ended with the program: its tracks' lengths are fixed first.
    std::int64_t duration = s.duration_ms.value_or(0);
    for (const auto& t : s.tracks) {
      const auto path = track_file(folder, t);
      if (!path) return err(HandoffError::Invalid);
      // The sizes are repaired before decoding, because the length is taken from the decoded
      // samples: 48'000 of them give 3'000 ms. The longest track wins, and a longer duration
      // already in the record is kept.
      repair_track_sizes(*path);
      if (auto samples = gofa::audio::decode_wav_track(*path))
        duration = std::max(duration, static_cast<std::int64_t>(samples->size() * 1000 / 16000));
    }
    s.duration_ms = duration;
    s.stage = SessionStage::Captured;
    if (auto saved = save(s, folder); !saved) return err(saved.error());
  }
  // With a transcript in the folder, the transcript is handed off in place of the audio.
  if (s.stage == SessionStage::Captured && plain_file(folder / kTranscriptName).has_value()) {
    s.stage = SessionStage::Transcribed;
    if (auto saved = save(s, folder); !saved) return err(saved.error());
  }
  // Without a voice there is nothing Gofa can take: the recording is settled here.
  if (s.stage == SessionStage::Captured && s.tracks.empty()) {
    auto deleted = delete_local_recording(s, folder);
    if (!deleted) return deleted;
    return HandoffDone{deleted->finished, true};
  }
  if (!container) return err(HandoffError::NoContainer);

  if (s.stage == SessionStage::Captured) {
    auto manifest = audio_package_manifest(s);
    if (!manifest) return err(manifest.error());
    // Manifest and sources are both checked before anything is written to the container, so an
    // invalid recording leaves no half-made package there.
    auto sources = audio_sources(s, folder);
    if (!sources) return err(sources.error());
    struct stat st {};
    // stat follows links here, so the container itself may be a link to a directory; place_package
    // resolves it.
    if (::stat(container->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(HandoffError::Invalid);
    if (auto placed = place_package(*container, s.call_uuid, *sources, carried_attachments(s.chat),
                                    folder, *manifest);
        !placed)
      return err(placed.error());
    // Moves on only after the package is placed. If the save fails, the stage on disk is still the
    // old one and the next run places the package again.
    s.stage = SessionStage::HandedOff;
    if (auto saved = save(s, folder); !saved) return err(saved.error());
  } else if (s.stage == SessionStage::Transcribed) {
    auto transcript = transcript_package(folder);
    if (!transcript) return err(transcript.error());
    struct stat st {};
    if (::stat(container->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(HandoffError::Invalid);
    // The source list is empty: besides the manifest, only the chat's attachments travel with a
    // transcript.
    if (auto placed = place_package(*container, s.call_uuid, {}, transcript->attachments, folder,
                                    transcript->manifest);
        !placed)
      return err(placed.error());
    s.stage = SessionStage::HandedOff;
    if (auto saved = save(s, folder); !saved) return err(saved.error());
  }
  // A session that was already handed off comes straight here, so running the job again only asks
  // whether the recording can be deleted.
  return settle(s, folder, *container);
}

}  // namespace qev::app::recording
