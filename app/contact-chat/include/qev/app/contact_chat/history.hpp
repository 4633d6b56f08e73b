#pragma once
// The history of one contact's chat on disk: `chats/<uuid>.json`, its JSON
// form (read strictly: unknown keys of an entry refuse the file, extra keys of
// the root are ignored) and the file operations. A file is never larger than
// 4 MiB and keeps the newest 500 entries. A file this version cannot read is
// left untouched: a newer program may have written it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/forms/snapshot_sections.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::contact_chat {

namespace fs = std::filesystem;
using forms::ChatEntryDir;
using forms::ChatEntryState;

inline constexpr std::uint32_t kHistoryVersion = 1;
inline constexpr std::size_t kMaxHistoryBytes = 4194304;
inline constexpr std::size_t kMaxHistoryEntries = 500;
inline constexpr std::size_t kMaxEntryText = 4096;

struct FileRef {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileRef&) const = default;
};

struct Entry {
  proto::Uuid id;
  ChatEntryDir dir = ChatEntryDir::In;
  std::optional<std::string> text;
  std::optional<FileRef> file;
  std::int64_t at = 0;  // milliseconds since 1970
  ChatEntryState state = ChatEntryState::Pending;
  bool operator==(const Entry&) const = default;
};

struct History {
  std::uint32_t version = 0;
  std::uint32_t unread = 0;
  std::vector<Entry> entries;
  bool operator==(const History&) const = default;
};

// The form alone: a reading error names the problem.
tavro::support::Result<History, std::string> read_history(std::string_view text);
// Compact, keys in their order, version 1; nothing when a text is not UTF-8.
std::optional<std::string> write_history(const History& history);

enum class ChatHistoryError : std::uint8_t { Io, NotRegularFile, CannotEncode, NotConfirmed };
std::string_view text(ChatHistoryError error);

// What a file read gives; a missing file is an empty version-1 history.
struct HistoryLoad {
  History history;
  bool unreadable = false;
};

// The file of a conversation key that names a contact (any UUID text form).
std::optional<fs::path> chat_history_path(const fs::path& chats, std::string_view key);

struct Missing {};
using BytesRead = std::variant<Missing, ChatHistoryError, std::string>;
// Without following links; at most 4 MiB of UTF-8.
BytesRead read_history_bytes(const fs::path& path);

HistoryLoad load_history_file(const fs::path& path);
// Through a temporary file in the same folder, renamed over the old one and
// read back; shrinks an oversized history by tenths of its oldest entries.
// `replaced` runs between the rename and the read-back (tests change the file there).
tavro::support::Result<void, ChatHistoryError> write_history_file(
    const fs::path& path, std::vector<Entry> entries, std::uint32_t unread,
    const std::function<void()>& replaced = {});
// A missing file is fine; a folder or a link is refused and kept.
tavro::support::Result<void, ChatHistoryError> delete_history_file(const fs::path& path);

// The shown name of a stored file name: cleaned, else "datei-" and six hex digits of the id.
std::string display_file_name(std::string_view stored, const proto::Uuid& id);

}  // namespace qev::app::contact_chat
