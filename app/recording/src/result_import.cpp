/*
 * Takes the result package of a call from the container, keeps a checked copy in the session's
 * share folder for the recipients, and clears the container once they are served.
 * prepare_delivery_package looks for a copy already kept, then for a valid result, and has
 * stage_result_file bring it in. The length and time stamped into the session record let a later
 * call tell a newer result from the one kept. settle_result_package deletes the container's folder
 * only when no recipient is still waiting.
 */
#include "qev/app/recording/result_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qev/app/windows/dir_scan.hpp"
#include "qev/log/log.hpp"
#include "qev/meeting_package/package.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::err;

namespace {

constexpr std::string_view kResultTarget = "qev::recording";

// Only A to Z are folded, independent of the locale; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

// Whole milliseconds, with the finer part cut off: 2 s and 345678901 ns give 2345. Times before
// the epoch count as 0.
std::int64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The name the result takes in the share folder.
std::string share_name(std::string name) {
  // The name must stay one visible path component ending in ".gofa". The length of 4 is spelled
  // out so that the set includes the NUL, where a plain literal would end. A bare ".gofa" falls to
  // the leading dot test and gets the fallback name too.
  if (name.size() < 5 || !name.ends_with(".gofa") || name.starts_with('.') ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
    return std::string(kFallbackMeetingName);
  return name;
}

// False for an empty list, so a session without recipients counts as delivered.
bool has_undelivered(const SessionRecord& s) {
  return std::any_of(s.recipients.begin(), s.recipients.end(),
                     [](const auto& r) { return !r.delivered; });
}

bool all_delivered(const SessionRecord& s) {
  return !has_undelivered(s);
}

}  // namespace

// The exact spelling is tried first; only then is the folder listed for a name that differs in
// case. With no match the exact path is returned although nothing is there, so callers must check
// it themselves.
fs::path result_package_dir(const fs::path& container, std::string_view call_uuid) {
  const fs::path results = container / "handoff" / "call-result";
  const fs::path exact = results / call_uuid;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  windows::FolderListing listing(results);
  if (auto found = windows::find_entry_ignoring_case(listing, call_uuid))
    return results / found->name;
  return exact;
}

std::optional<ResultPackage> import_result_package(const fs::path& container,
                                                   std::string_view call_uuid) {
  const fs::path dir = result_package_dir(container, call_uuid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path file = dir / "meeting.gofa";
  // A link or folder in place of the package is refused, and the size is bounded before the file
  // is opened and parsed.
  if (::lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kResultBytesLimit)
    return std::nullopt;
  auto package = meeting_package::MeetingPackage::open(file);
  // The folder name alone does not prove the package belongs to the call; the id inside must match
  // as well, in either case of letters.
  if (!package || !equal_ignoring_ascii_case(package->meeting_id, call_uuid)) {
    QEV_DEBUG(kResultTarget).msg("gofa's result package is not a valid package of this call yet");
    return std::nullopt;
  }
  return ResultPackage{file, static_cast<std::uint64_t>(st.st_size), modified_ms(st),
                       share_name(meeting_package::meeting_file_name(package->title))};
}

// Two kinds of failure are kept apart. An empty value means the source was not fit to take and the
// target is untouched, so the caller may go on with what it has; an error means a bad target path
// or a copy that could not be made or put in place.
tavro::support::Result<std::optional<forms::ResultStamp>, HandoffError> stage_result_file(
    const fs::path& source, const fs::path& target, std::string_view call_uuid,
    std::uint64_t limit) {
  if (!target.has_parent_path()) return err(HandoffError::Invalid);
  // One descriptor, taken without following a link and without waiting on a
  // pipe, is what gets checked and copied: gofa may swap the file meanwhile.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    QEV_WARN(kResultTarget).msg("gofa's result could not be opened; it is not taken");
    return std::optional<forms::ResultStamp>{};
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    QEV_WARN(kResultTarget).msg("gofa's result is not a plain file; it is not taken");
    return std::optional<forms::ResultStamp>{};
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(in);
    QEV_WARN(kResultTarget)
        .msg("gofa's result is larger than a meeting package may be; it is not taken");
    return std::optional<forms::ResultStamp>{};
  }
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    ::close(in);
    return err(HandoffError::Disk);
  }
  const fs::path temporary = parent / temporary_name(engine_bridge::kResultTemporary);
  const int out =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  // Kept apart from ok, which also turns false here, so that an oversized source ends as "not
  // taken" and not as a Disk error.
  bool too_large = false;
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file is the only good way out of the loop; a read error leaves ok false.
      ok = n == 0;
      break;
    }
    copied += static_cast<std::uint64_t>(n);
    // A file that grows while it is copied stops at the bound as well.
    if (copied > limit) {
      too_large = true;
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // On a failed write done goes off by -1, which does not matter because ok ends the loop.
      ok = w > 0;
      done += w;
    }
  }
  ::close(in);
  if (out >= 0) ok = ::fsync(out) == 0 && ::close(out) == 0 && ok;
  // Each way out from here on that does not reach the rename must call this, or the temporary
  // stays behind in the share folder.
  const auto drop = [&] { ::unlink(temporary.c_str()); };
  if (too_large) {
    drop();
    QEV_WARN(kResultTarget)
        .msg("gofa's result grew larger than a meeting package may be; it is not taken");
    return std::optional<forms::ResultStamp>{};
  }
  if (!ok) {
    drop();
    return err(HandoffError::Disk);
  }
  // What was copied is checked, not what the path names now.
  auto package = meeting_package::MeetingPackage::open(temporary);
  if (!package || !equal_ignoring_ascii_case(package->meeting_id, call_uuid)) {
    drop();
    QEV_WARN(kResultTarget)
        .msg("gofa's result changed into no package of this call; it is not taken");
    return std::optional<forms::ResultStamp>{};
  }
  // The kept package is replaced only by a complete copy.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    drop();
    return err(HandoffError::Disk);
  }
  // The length is what was copied, while the time is from before the copy began. If the source
  // changed meanwhile, its later stamp can differ from this one, and prepare_delivery_package then
  // sees a newer result.
  return std::optional(forms::ResultStamp{copied, modified_ms(st)});
}

std::optional<fs::path> find_share_package(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A missing or unreadable share folder yields no entries, and so no package.
  for (fs::directory_iterator it(folder / "share", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Hidden names are passed over, and the ending is compared with its case: "a.gofa" counts,
    // "a.GOFA" and ".a.gofa" do not.
    if (!tavro::support::is_valid_utf8(name) || name.starts_with('.') || dot == std::string::npos ||
        name.substr(dot + 1) != "gofa")
      continue;
    found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is not defined, so the smallest path is taken to give the same answer on each
  // call.
  return *std::min_element(found.begin(), found.end());
}

// Answers with a file to deliver, nothing to deliver, or a result that is not there yet. The last
// leaves the session record as it was, so the call can simply be repeated later.
tavro::support::Result<DeliveryPackage, HandoffError> prepare_delivery_package(
    const fs::path& container, const fs::path& folder) {
  auto read = read_session_json(folder);
  if (!read) return err(read.error());
  SessionRecord s = std::move(read).value();
  if (s.recipients.empty()) return DeliveryPackage{NothingToDeliver{}};
  const auto kept = find_share_package(folder);
  struct stat st {};
  if (::lstat((folder / kTranscriptName).c_str(), &st) == 0 && !kept) {
    QEV_INFO(kResultTarget).msg("an older recording has no meeting package for its participants");
    // Saving the empty list makes the decision lasting: the next call already stops at the test
    // for no recipients.
    s.recipients.clear();
    if (auto saved = write_session_json(s, folder); !saved) return err(saved.error());
    return DeliveryPackage{NothingToDeliver{}};
  }
  if (all_delivered(s)) return DeliveryPackage{NothingToDeliver{}};
  const auto result = import_result_package(container, s.call_uuid);
  if (kept) {
    // The kept file may change only while nobody has received it, so that all recipients get the
    // same package. It also stays when there is no valid result, no stamp to compare with, or a
    // stamp equal in both length and time.
    const bool served = std::any_of(s.recipients.begin(), s.recipients.end(),
                                    [](const auto& r) { return r.delivered; });
    if (!result || served || !s.result ||
        (s.result->len == result->size && s.result->modified_ms == result->modified_ms))
      return DeliveryPackage{*kept};
    // A newer result while nobody has been served: it replaces the kept one.
    auto staged = stage_result_file(result->path, *kept, s.call_uuid);
    if (!staged) return err(staged.error());
    if (!*staged) return DeliveryPackage{*kept};
    s.result = **staged;
    // The stamp is saved after the file is in place. If saving fails, the record still holds the
    // old stamp, and a later call can see the difference and stage the result again.
    if (auto saved = write_session_json(s, folder); !saved) return err(saved.error());
    return DeliveryPackage{*kept};
  }
  if (!result) return DeliveryPackage{ResultNotYet{}};
  const fs::path target = folder / "share" / result->file_name;
  auto staged = stage_result_file(result->path, target, s.call_uuid);
  if (!staged) return err(staged.error());
  // The result changed between the check and the copy into something unfit; nothing was placed, so
  // it counts as not there yet.
  if (!*staged) return DeliveryPackage{ResultNotYet{}};
  s.result = **staged;
  if (auto saved = write_session_json(s, folder); !saved) return err(saved.error());
  return DeliveryPackage{target};
}

// False means a recipient is still waiting and nothing was touched. True means the session is
// settled, also when no valid result was found, in which case whatever lies there is left alone.
tavro::support::Result<bool, HandoffError> settle_result_package(const fs::path& container,
                                                                 const fs::path& folder) {
  auto read = read_session_json(folder);
  if (!read) return err(read.error());
  SessionRecord s = std::move(read).value();
  if (has_undelivered(s)) return false;
  const auto result = import_result_package(container, s.call_uuid);
  if (!result) return true;
  const fs::path dir = result_package_dir(container, s.call_uuid);
  struct stat st {};
  // Looked at again without following links, so that a link now standing at this path would be
  // removed itself and not the folder it points to.
  if (::lstat(dir.c_str(), &st) != 0) return err(HandoffError::Disk);
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    fs::remove_all(dir, ec);
  else
    fs::remove(dir, ec);
  if (ec) return err(HandoffError::Disk);
  // A stamp made when the package was staged is kept; only a session without one gets the stamp of
  // the result just removed.
  if (!s.result) {
    s.result = forms::ResultStamp{result->size, result->modified_ms};
    if (auto saved = write_session_json(s, folder); !saved) return err(saved.error());
  }
  return true;
}

}  // namespace qev::app::recording
