// Contact-chat history files: their JSON form and the file operations.
#include "qev/app/contact_chat/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "qev/files/names.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::contact_chat {

using tavro::support::err;
using tavro::support::PullReader;
using tavro::support::RecordShape;

namespace {

// The reader passes each field's position in this list to the callback, so the order has to match
// the index checks in read_history. No root field is required; an absent one keeps the default of
// History.
constexpr std::array<std::string_view, 3> kRootKeys{"version", "unread", "entries"};
constexpr std::array<bool, 3> kRootRequired{false, false, false};
constexpr RecordShape kRootShape{"struct History", "struct History with 3 elements", kRootKeys,
                                 kRootRequired};

// The positions are the case numbers in read_entry. Only text and file may be absent.
constexpr std::array<std::string_view, 6> kEntryKeys{"id", "dir", "text", "file", "at", "state"};
constexpr std::array<bool, 6> kEntryRequired{true, true, false, false, true, true};
constexpr std::array<bool, 6> kEntryPositional{true, true, true, true, true, true};
constexpr RecordShape kEntryShape{"struct Entry",
                                  "struct Entry with 6 elements",
                                  kEntryKeys,
                                  kEntryRequired,
                                  kEntryPositional,
                                  false,
                                  true};

constexpr std::array<std::string_view, 2> kFileKeys{"name", "size"};
constexpr std::array<bool, 2> kFileRequired{true, true};
constexpr RecordShape kFileShape{"struct FileRef",
                                 "struct FileRef with 2 elements",
                                 kFileKeys,
                                 kFileRequired,
                                 kFileRequired,
                                 false,
                                 true};

// Names are converted to and from the enums by position alone, so both lists have to follow the
// order of the enumerators. "out" at position 1 becomes the ChatEntryDir with the value 1.
// Reordering either side would change the meaning of stored files.
constexpr std::array<std::string_view, 2> kDirNames{"in", "out"};
constexpr std::array<std::string_view, 4> kStateNames{"pending", "sent", "received", "failed"};

FileRef read_file(PullReader& r) {
  FileRef f;
  r.read_record(kFileShape, [&](std::size_t i) {
    if (i == 0)
      f.name = r.read_string();
    else
      f.size = r.read_unsigned(UINT64_MAX, "u64");
  });
  return f;
}

Entry read_entry(PullReader& r) {
  Entry e;
  r.read_record(kEntryShape, [&](std::size_t i) {
    switch (i) {
      case 0: {
        auto id = proto::Uuid::parse(r.read_string());
        // The next line reads *id, so r.data has to leave by an exception. read_history turns that
        // into its error text.
        if (!id) r.data("invalid value: a UUID was expected for `id`");
        e.id = *id;
        break;
      }
      case 1:
        e.dir = static_cast<ChatEntryDir>(r.read_unit_variant(kDirNames));
        break;
      case 2:
        // A null is treated like an absent field and leaves the optional empty.
        if (!r.take_null()) e.text = r.read_string();
        break;
      case 3:
        if (!r.take_null()) e.file = read_file(r);
        break;
      case 4:
        e.at = r.read_signed(INT64_MIN, INT64_MAX, "i64");
        break;
      default:
        e.state = static_cast<ChatEntryState>(r.read_unit_variant(kStateNames));
    }
  });
  return e;
}

// Six characters out of 36 give about 2.2 billion names, so clashes are rare; replace_file handles
// them by trying again.
std::string temp_name() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i)
    name += kChars[tavro::support::random_uniform(static_cast<std::uint32_t>(kChars.size()))];
  return name;
}

// Writes `text` to a new temporary file in `dir` and renames it over `path`.
bool replace_file(const fs::path& dir, const fs::path& path, const std::string& text) {
  fs::path tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try, 16 at most. Other errors would come
  // back with any name and end the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temp_name();
    // O_EXCL makes sure that an existing file is not opened, and 0600 keeps the chat readable by
    // its owner alone. The file lies in the target directory so that the rename stays within it
    // and replaces the old history in one step.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  // A write may take less than asked: of 10 bytes it may accept 4, and the next round sends the
  // other 6. An interrupted call is repeated, while a result of 0 counts as failure and prevents
  // an endless loop.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that was not yet on disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that it also runs after an earlier failure; otherwise
  // the descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  // On failure the rename has not taken place, so the old history is untouched and just the
  // temporary file is removed.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

// Parses the JSON form only; limits and the version are checked by load_history_file. The reader
// reports errors by exception, which ends here as an error text.
tavro::support::Result<History, std::string> read_history(std::string_view text) {
  History h;
  PullReader r(text);
  try {
    r.read_record(kRootShape, [&](std::size_t i) {
      if (i == 0)
        h.version = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32"));
      else if (i == 1)
        h.unread = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32"));
      else
        r.read_sequence([&] { h.entries.push_back(read_entry(r)); });
    });
    // Rejects text that has anything left after the root object.
    r.expect_end();
  } catch (tavro::support::ReadFailure& f) {
    return err(std::move(f.error.message));
  }
  return h;
}

// Writes the current version whatever history.version says. Returns nothing if the writer failed,
// so no partial text gets out.
std::optional<std::string> write_history(const History& history) {
  tavro::support::JsonWriter w(4096);
  w.begin_object()
      .key("version")
      .u64(kHistoryVersion)
      .key("unread")
      .u64(history.unread)
      .key("entries")
      .begin_array();
  for (const auto& e : history.entries) {
    w.begin_object().key("id").string(e.id.to_string());
    w.key("dir").string(kDirNames[static_cast<std::size_t>(e.dir)]);
    // An empty optional is left out rather than written as null; read_entry gives the same result
    // for both.
    if (e.text) w.key("text").string(*e.text);
    if (e.file)
      w.key("file")
          .begin_object()
          .key("name")
          .string(e.file->name)
          .key("size")
          .u64(e.file->size)
          .end_object();
    w.key("at").i64(e.at).key("state").string(kStateNames[static_cast<std::size_t>(e.state)]);
    w.end_object();
  }
  w.end_array().end_object();
  if (w.failed()) return std::nullopt;
  return w.take();
}

std::string_view text(ChatHistoryError error) {
  switch (error) {
    case ChatHistoryError::Io:
      return "Der Chatverlauf konnte nicht gelesen oder gespeichert werden.";
    case ChatHistoryError::NotRegularFile:
      return "Die Chatverlaufsdatei ist keine reguläre Datei oder ist zu groß.";
    case ChatHistoryError::CannotEncode:
      return "Der Chatverlauf kann mit dieser Version nicht sicher gespeichert werden. Vorhandene "
             "Daten bleiben unverändert.";
    case ChatHistoryError::NotConfirmed:
      return "Der gespeicherte Chatverlauf konnte nicht bestätigt werden.";
  }
  // Reached only by a value outside the enum, which gets the general text.
  return "Der Chatverlauf konnte nicht gelesen oder gespeichert werden.";
}

// The file name is built from the parsed id, not from the key as given, so different spellings of
// one id lead to the same file. A key that is no UUID has no history path.
std::optional<fs::path> chat_history_path(const fs::path& chats, std::string_view key) {
  auto id = proto::Uuid::parse(key);
  if (!id) return std::nullopt;
  return chats / (id->to_string() + ".json");
}

BytesRead read_history_bytes(const fs::path& path) {
  auto bytes = tavro::support::read_file(path, kMaxHistoryBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    // A file that does not exist is no error but an outcome of its own: loading starts an empty
    // history and writing may go ahead.
    if (e.code == ENOENT) return Missing{};
    if (tavro::support::refused_as_file(e)) return ChatHistoryError::NotRegularFile;
    return ChatHistoryError::Io;
  }
  if (!tavro::support::is_valid_utf8(*bytes)) return ChatHistoryError::Io;
  return std::move(bytes).value();
}

// Separates a missing file, which gives an empty history, from one that exists but cannot be used,
// which sets unreadable. The caller can thus tell that there is stored data behind the empty
// result.
HistoryLoad load_history_file(const fs::path& path) {
  HistoryLoad out;
  auto bytes = read_history_bytes(path);
  if (std::holds_alternative<Missing>(bytes)) {
    out.history.version = kHistoryVersion;
    return out;
  }
  const auto* text = std::get_if<std::string>(&bytes);
  // A failed read becomes a failed parse, so one check covers both; its text is not used.
  auto read = text ? read_history(*text) : tavro::support::Result<History, std::string>(err(""));
  if (!read || read->version != kHistoryVersion) {
    out.unreadable = true;
    return out;
  }
  History& h = read.value();
  std::vector<Entry> kept;
  for (auto& e : h.entries) {
    if (e.text) {
      // An entry holds either a text or a file. One with both, with neither or with an oversized
      // text is dropped, and the rest of the history is kept.
      if (e.text->size() > kMaxEntryText || e.file) continue;
    } else if (e.file) {
      // The stored name is cleaned again, since the file may have been changed outside the
      // program.
      e.file->name = display_file_name(e.file->name, e.id);
    } else {
      continue;
    }
    kept.push_back(std::move(e));
    // Entries run from oldest to newest, so the limit removes from the front.
    if (kept.size() > kMaxHistoryEntries) kept.erase(kept.begin());
  }
  out.history.version = kHistoryVersion;
  // Dropped entries can leave the stored count too high: 5 unread with 3 entries kept becomes 3.
  out.history.unread = static_cast<std::uint32_t>(std::min<std::size_t>(h.unread, kept.size()));
  out.history.entries = std::move(kept);
  return out;
}

// Shortens the history to its limits, checks what is in place, replaces the file and reads it
// back. Failures before the replacement leave the old file as it was.
tavro::support::Result<void, ChatHistoryError> write_history_file(
    const fs::path& path, std::vector<Entry> entries, std::uint32_t unread,
    const std::function<void()>& replaced) {
  if (entries.size() > kMaxHistoryEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxHistoryEntries));
  History h{kHistoryVersion, unread, std::move(entries)};
  auto text = write_history(h);
  if (!text) return err(ChatHistoryError::CannotEncode);
  // Removes the oldest tenth and encodes again until the text fits. 250 entries lose 25, the
  // remaining 225 lose 22; below 20 entries they go one at a time, so the loop always advances.
  while (text->size() > kMaxHistoryBytes && !h.entries.empty()) {
    const std::size_t drop = std::max<std::size_t>(1, h.entries.size() / 10);
    h.entries.erase(h.entries.begin(), h.entries.begin() + static_cast<std::ptrdiff_t>(drop));
    text = write_history(h);
    if (!text) return err(ChatHistoryError::CannotEncode);
  }
  // An existing file that is no regular file, is too large or cannot be read is not overwritten. A
  // missing one passes, as does readable text of any content.
  auto present = read_history_bytes(path);
  if (auto* e = std::get_if<ChatHistoryError>(&present))
    return err(*e == ChatHistoryError::NotRegularFile ? *e : ChatHistoryError::Io);
  const fs::path dir = path.parent_path();
  if (dir.empty()) return err(ChatHistoryError::NotRegularFile);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ChatHistoryError::Io);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory is refused.
  if (::lstat(dir.c_str(), &st) != 0) return err(ChatHistoryError::Io);
  if (!S_ISDIR(st.st_mode)) return err(ChatHistoryError::NotRegularFile);
  if (!replace_file(dir, path, *text)) return err(ChatHistoryError::Io);
  // Called once the new file is in place but before it is confirmed, so it may have run even
  // though an error is returned.
  if (replaced) replaced();
  auto back = read_history_bytes(path);
  if (auto* e = std::get_if<ChatHistoryError>(&back)) return err(*e);
  const auto* written = std::get_if<std::string>(&back);
  // Success requires the same bytes to come back. A file missing by now also counts as not
  // confirmed.
  if (!written || *written != *text) return err(ChatHistoryError::NotConfirmed);
  return {};
}

// A file that is already gone counts as deleted, so the call can be repeated.
tavro::support::Result<void, ChatHistoryError> delete_history_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return err(ChatHistoryError::Io);
  }
  // lstat looks at the link itself, so a link is refused and neither it nor its target is removed.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err(ChatHistoryError::NotRegularFile);
  if (::unlink(path.c_str()) != 0) return err(ChatHistoryError::Io);
  return {};
}

// Falls back to a name made from the id when cleaning gives no usable name, so each file entry has
// something to show.
std::string display_file_name(std::string_view stored, const proto::Uuid& id) {
  auto clean = files::sanitize_file_name(stored, id.bytes);
  if (clean && !clean->name.empty()) return clean->name;
  return files::short_id_name(id.bytes);
}

}  // namespace qev::app::contact_chat
