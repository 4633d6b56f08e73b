/*
 * Keeps a recorded session's folder and manifest on disk, and its entry in the app state. Each
 * session has a folder named by its call id; creating it also writes the first manifest. Manifests
 * are replaced through a temporary file and a rename, and reading accepts only one that fits its
 * folder and names tracks inside it. State updates are separate and touch no files.
 */
#include "qev/app/recording/session_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qev/app/surface/app_state.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::recording {

using tavro::support::err;

namespace {

bool write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is tried again. An interrupted call is
  // repeated; a result of 0 counts as failure, or the loop might not end.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string temporary_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Six random bytes give six characters: a byte of 40 gives 40 % 36 = 4, the letter e.
  for (auto b : tavro::support::random_bytes(6)) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::string temporary_name(const tavro::support::TempNamePattern& pattern) {
  return tavro::support::temp_name(pattern, temporary_suffix());
}

fs::path recordings_folder(const fs::path& data_folder) {
  return data_folder / "recordings";
}

namespace {

// A relative path of plain names: none empty, ".", "..", nor with a backslash or NUL.
bool names_a_file_inside(std::string_view file) {
  // An absolute path is refused because joining it to a folder would replace the folder.
  if (file.empty() || file.front() == '/' || file.find('\\') != std::string_view::npos ||
      file.find('\0') != std::string_view::npos)
    return false;
  // Checks part by part: "a/b" passes, while "a//b" and "a/" fail on an empty part and "a/../b" on
  // "..".
  for (std::size_t start = 0;;) {
    const auto slash = file.find('/', start);
    const auto part = file.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

tavro::support::Result<SessionRecord, RecordingError> read_session_json(const fs::path& folder) {
  auto read = tavro::support::read_file(folder / kManifestName, kManifestMaxBytes);
  // Splits the causes: a file refused as such is Invalid, any other read error is Disk.
  if (!read)
    return err(tavro::support::refused_as_file(read.error()) ? RecordingError::Invalid
                                                             : RecordingError::Disk);
  const std::string& text = *read;
  auto session = forms::read_session(text);
  if (!session) return err(RecordingError::Invalid);
  const std::string name = folder.filename().string();
  // The folder name must equal the call id inside, so a manifest moved to another session's folder
  // is refused.
  if (!tavro::support::is_valid_utf8(name) || name != session->call_uuid)
    return err(RecordingError::Invalid);
  // A track is later copied from where it names: only a file in the folder.
  for (const auto& t : session->tracks)
    if (!names_a_file_inside(t.file)) return err(RecordingError::Invalid);
  return std::move(session).value();
}

tavro::support::Result<void, RecordingError> write_session_json(const SessionRecord& session,
                                                                const fs::path& folder) {
  // Built before any file is opened, so a session that cannot be written as text leaves the disk
  // untouched.
  auto text = forms::session_json(session);
  if (!text) return err(RecordingError::Invalid);
  // In the same folder, so the rename stays on one file system and swaps the manifest in one step:
  // readers see the old or the new one, never half.
  const fs::path temporary = folder / temporary_name(engine_bridge::kManifestTemporary);
  // O_EXCL fails if the name is already there, even as a symbolic link, and 0600 limits access to
  // the owner.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(RecordingError::Disk);
  // Synced before the rename, so the final name does not point to data that has yet to reach the
  // disk.
  const bool written = write_all(fd, *text) && ::fsync(fd) == 0;
  // Closed even when the write failed, so the descriptor never leaks; a close error also stops the
  // rename.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), (folder / kManifestName).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return err(RecordingError::Disk);
  }
  return {};
}

tavro::support::Result<fs::path, RecordingError> create_session_folder(
    const fs::path& recordings, const SessionRecord& session) {
  // The id becomes a folder name, so it must parse as a UUID before it joins a path.
  if (!proto::Uuid::parse(session.call_uuid)) return err(RecordingError::Invalid);
  std::error_code ec;
  fs::create_directories(recordings, ec);
  if (ec) return err(RecordingError::Disk);
  const fs::path folder = recordings / session.call_uuid;
  // One new folder: an existing one (an earlier recording's) is never reused.
  if (::mkdir(folder.c_str(), 0700) != 0) return err(RecordingError::Disk);
  if (auto written = write_session_json(session, folder); !written) return err(written.error());
  return folder;
}

void update_meeting_recording_entry(surface::App& app, std::string id, RecordingState state,
                                    std::optional<RecordingError> error,
                                    std::uint64_t dropped_chunks, std::uint32_t undelivered) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return;
  forms::MeetingRecordingSnapshot entry{std::move(id), state, error, dropped_chunks, undelivered};
  const auto current = st->snapshot().meeting_recordings;
  // Skips the update when the newest entry is already the same. Only the front is compared, so an
  // equal entry further back is still moved up.
  if (!current.empty() && current.front() == entry) return;
  app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
    auto& list = s.meeting_recordings;
    // Leaves one entry per id, latest update first: updating B in [A, B] gives [B, A]. The erase
    // must come first, as it reads entry.id and the insert moves entry away.
    std::erase_if(list, [&](const auto& e) { return e.id == entry.id; });
    list.insert(list.begin(), std::move(entry));
  }));
}

}  // namespace qev::app::recording
