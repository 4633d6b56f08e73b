#pragma once
// The shared-file ledger of a meeting recording: every file shared during the
// recording is copied below "context/" of the session folder on a thread of
// its own ("qev-recording-file") and noted as a chat message with one
// attachment; at the end the messages come back clamped to the recording's
// length and sorted by time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qev/forms/recording_records.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::recording {

struct FileSender {
  std::string id;
  std::string name;
};

// The shared name as it is kept: "/", ":", "\", NUL and C0/C1 controls (and
// U+007F) become "_", White_Space is trimmed at both ends, leading dots go;
// "file" when nothing is left.
std::string kept_file_name(std::string_view offered);
// RFC 3339 in UTC with milliseconds and "Z"; the Unix epoch outside the representable range.
std::string rfc3339_utc_millis(std::int64_t unix_ms);

class RecordingFiles {
 public:
  RecordingFiles(std::filesystem::path session_folder, std::int64_t t0_unix_ms);
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;
  // Joins what is still copying.
  ~RecordingFiles();

  // Notes one shared file (once per file id, even when its copy fails) and
  // copies it in the background, holding `hold` until the copy ends; returns at once.
  void keep(const proto::Uuid& file_id, const FileSender& sender, std::string_view offered_name,
            const std::filesystem::path& source, std::int64_t event_unix_ms,
            std::shared_ptr<const void> hold = nullptr);
  // Notes a chat text of the call under its message id (once per id).
  void keep_text(const std::string& message_id, const FileSender& sender, std::string text,
                 std::int64_t event_unix_ms);
  // Waits for every copy, then hands out the messages noted so far: each
  // stamp clamped into [0, max(duration, 0)], sorted by stamp, those of one
  // stamp in the order they were noted.
  std::vector<forms::CallChatMessage> finish(std::int64_t duration_ms);

 private:
  forms::CallChatMessage message(std::string id, const FileSender& sender, std::string text,
                                 std::int64_t event_unix_ms) const;
  // Each message with the place it was noted in: the copies end in any order.
  struct Noted {
    std::uint64_t order = 0;
    forms::CallChatMessage message;
  };
  struct Shared {
    std::mutex mu;
    std::vector<Noted> messages;
  };
  std::filesystem::path folder_;
  std::int64_t t0_ = 0;
  std::set<std::string> kept_;
  std::uint64_t noted_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qev::app::recording
