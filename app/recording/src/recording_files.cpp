/*
 * Gathers the chat texts and shared files of a recording and hands them out as one ordered list of
 * messages. A text is stored at once under the shared lock; a file is copied by a thread of its
 * own, which stores the message only after the copy succeeded. Both draw a number from one counter
 * when noted, so slow copies do not disturb the order. finish joins the threads, takes the list,
 * fits the times into the recording and sorts. The duplicate set is used outside the lock, so
 * noting calls must not overlap.
 */
#include "qev/app/recording/recording_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <tuple>

#include "qev/app/recording/session_folder.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::recording {

namespace {

constexpr std::string_view kRecordingTarget = "qev::recording";

// Appends one code point as UTF-8.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length, and the mask keeps its payload. U+00E9 is C3 A9:
    // C3 >> 5 is 6, so two bytes; C3 & 1F is 3, and 3 << 6 joined with 29 gives E9. Lead bytes are
    // not checked, so the input must be valid already.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Copies `source` into a new temporary beside `target`, then links it in
// place without replacing anything; the bytes copied, or none.
std::optional<std::uint64_t> copy_in_place(const std::filesystem::path& source,
                                           const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::nullopt;
  std::filesystem::path temporary;
  int out = -1;
  // A taken name leads to another call of temporary_name, at most 16 tries in all; a different
  // open error gives up at once.
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temporary = parent / temporary_name(engine_bridge::kAttachmentTemporary);
    out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return std::nullopt;
  }
  if (out < 0) return std::nullopt;
  std::uint64_t copied = 0;
  bool ok = false;
  // The shared file is read as a plain file, never through a link.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  // ok stays false unless a plain file was opened. O_NONBLOCK keeps the open from waiting on a
  // pipe without a writer, and this check then turns the pipe away.
  if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<char> buf(65536);
    ok = true;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n && ok;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        if (w > 0) done += w;
      }
      if (!ok) break;
      copied += static_cast<std::uint64_t>(n);
    }
  }
  if (in >= 0) ::close(in);
  ok = ok && ::fsync(out) == 0;
  // close stands on the left of the && so that the descriptor is released even after a failed
  // copy, and a failing close also counts as a failed copy.
  ok = ::close(out) == 0 && ok;
  // A hard link never replaces: a file left at the target stays as it is.
  ok = ok && ::link(temporary.c_str(), target.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (!ok) return std::nullopt;
  return copied;
}

}  // namespace

// Makes one path component out of a name chosen by the sender. "../a:b" becomes ".._a_b" and then
// "_a_b" once the leading dots are gone; "..." leaves nothing and becomes "file".
std::string kept_file_name(std::string_view offered) {
  const std::string valid = tavro::support::to_valid_utf8(offered);
  std::string replaced;
  for (char32_t cp : code_points(valid)) {
    const bool refused =
        cp == '/' || cp == ':' || cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    put_utf8(replaced, refused ? U'_' : cp);
  }
  std::string_view name = tavro::support::trim_white_space(replaced);
  while (name.starts_with('.')) name.remove_prefix(1);
  return name.empty() ? std::string("file") : std::string(name);
}

std::string rfc3339_utc_millis(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms, printed as 23:59:59.999 of the day before the epoch.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  const auto t = static_cast<std::time_t>(seconds);
  // The format has four digits for the year; a time outside 0 to 9999, or one gmtime_r cannot
  // convert, is written as the epoch instead.
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    seconds = 0;
    millis = 0;
    const std::time_t epoch = 0;
    ::gmtime_r(&epoch, &tm);
  }
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return out;
}

RecordingFiles::RecordingFiles(std::filesystem::path session_folder, std::int64_t t0_unix_ms)
    : folder_(std::move(session_folder)), t0_(t0_unix_ms) {}

// Waits for copies still running, as destroying a joinable std::thread ends the program. After
// finish there is nothing left to join.
RecordingFiles::~RecordingFiles() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

forms::CallChatMessage RecordingFiles::message(std::string id, const FileSender& sender,
                                               std::string text, std::int64_t event_unix_ms) const {
  forms::CallChatMessage message;
  message.id = std::move(id);
  // Saturating at the 64-bit limits; a stamp before the start is kept as 0
  // (finish clamps it there anyway).
  std::int64_t since = 0;
  // The subtraction can overflow only when the two times have opposite signs, so comparing them
  // tells which limit was passed.
  if (__builtin_sub_overflow(event_unix_ms, t0_, &since))
    since = event_unix_ms < t0_ ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  message.timestamp_ms = std::max<std::int64_t>(since, 0);
  message.sent_at = rfc3339_utc_millis(event_unix_ms);
  message.sender_id = sender.id;
  message.sender_name = sender.name;
  message.text = std::move(text);
  return message;
}

void RecordingFiles::keep_text(const std::string& message_id, const FileSender& sender,
                               std::string text, std::int64_t event_unix_ms) {
  // The first message with an id wins; a repeat is dropped even if its text differs.
  if (!kept_.insert(message_id).second) return;
  auto m = message(message_id, sender, std::move(text), event_unix_ms);
  std::lock_guard lock(shared_->mu);
  shared_->messages.push_back({noted_++, std::move(m)});
}

void RecordingFiles::keep(const proto::Uuid& file_id, const FileSender& sender,
                          std::string_view offered_name, const std::filesystem::path& source,
                          std::int64_t event_unix_ms, std::shared_ptr<const void> hold) {
  const std::string id = file_id.to_string();
  // The key serves as duplicate mark, message id and folder name. With a folder for each file id,
  // two files offered under the same name do not collide.
  const std::string key = "file-" + id;
  if (!kept_.insert(key).second) return;  // kept at most once, tried at most once
  const std::string name = kept_file_name(offered_name);
  const std::string relative = "context/" + key + "/" + name;
  forms::CallChatMessage message = this->message(key, sender, name, event_unix_ms);
  // Taken before the copy starts, so the message keeps its place however long the copy runs. A
  // failed copy leaves a gap in the numbers, which sorting does not mind.
  const std::uint64_t order = noted_++;

  try {
    // The thread gets its own copies and never touches this object; only the message list is
    // shared, through shared_. hold lives as long as the closure, so what the caller ties to it
    // outlasts the copy.
    threads_.emplace_back([shared = shared_, source, target = folder_ / relative, order,
                           message = std::move(message), relative, name, id,
                           hold = std::move(hold)]() mutable {
      tavro::support::name_this_thread("qev-rec-file");
      const auto copied = copy_in_place(source, target);
      if (!copied) {
        QEV_WARN(kRecordingTarget).msg("a shared file could not be kept for the recording");
        return;
      }
      forms::CallChatAttachment a;
      a.id = id;
      a.payload_reference = relative;
      a.original_name = name;
      // A size beyond the signed range leaves byte_count unset instead of wrapping to a negative
      // number.
      if (*copied <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        a.byte_count = static_cast<std::int64_t>(*copied);
      message.attachments.push_back(std::move(a));
      std::lock_guard lock(shared->mu);
      shared->messages.push_back({order, std::move(message)});
    });
  } catch (const std::system_error&) {
    // No thread: nothing is recorded for the file.
  }
}

std::vector<forms::CallChatMessage> RecordingFiles::finish(std::int64_t duration_ms) {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::vector<Noted> noted;
  {
    std::lock_guard lock(shared_->mu);
    // Swapping empties the shared list, so a second finish returns only what was noted since the
    // first.
    noted.swap(shared_->messages);
  }
  // Clamping comes before sorting, so late messages tie at the limit and fall back to their
  // numbers. With a duration of 1000, stamps 1500 (number 2) and 1200 (number 3) both become 1000,
  // and number 2 stays first. A negative duration counts as 0, since clamp needs ordered bounds.
  const auto limit = std::max<std::int64_t>(duration_ms, 0);
  for (auto& n : noted)
    n.message.timestamp_ms = std::clamp<std::int64_t>(n.message.timestamp_ms, 0, limit);
  // Messages of one millisecond stay in the order they were noted, not in
  // the order their copies ended.
  std::sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) {
    return std::tie(a.message.timestamp_ms, a.order) < std::tie(b.message.timestamp_ms, b.order);
  });
  std::vector<forms::CallChatMessage> out;
  out.reserve(noted.size());
  for (auto& n : noted) out.push_back(std::move(n.message));
  return out;
}

}  // namespace qev::app::recording
