#pragma once
// One download run of a model: verifies what lies on disk, checks the free
// space, then fetches the missing bytes of each file with range requests,
// resuming ".part" files, and moves every verified file into place. It runs
// as blocking work on a thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "qev/models/files.hpp"

namespace qev::http {
class HttpClient;
}

namespace qev::models {

struct RangeHead {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;  // printable ASCII and tabs only
};

// Either callback stops the transfer by answering false.
struct RangeSink {
  std::function<bool(const RangeHead&)> on_head;
  std::function<bool(std::span<const std::uint8_t>)> on_data;
};

enum class FetchEnd : std::uint8_t { Complete, Stopped, NetworkError };

class RangeFetcher {
 public:
  virtual ~RangeFetcher() = default;
  // GET with "Range: bytes=<offset>-" when an offset is given. A cancel of
  // `cancel` ends every wait of the request at once (Stopped).
  virtual FetchEnd fetch_range(const std::string& url, std::optional<std::uint64_t> offset,
                               RangeSink& sink, const CancelToken& cancel) = 0;
};

// Over the given client; each fetch runs on an io_context of its own.
std::unique_ptr<RangeFetcher> http_range_fetcher(std::shared_ptr<const http::HttpClient> client);

enum class RangeVerdict : std::uint8_t { Append, Restart, Network, Integrity };
RangeVerdict check_range_response(const RangeHead& head, std::uint64_t offset, std::uint64_t size);

// "<repository>/resolve/<revision>/<path>".
std::string source_address(std::string_view repository, std::string_view path);

// Where a run reports its counts; `emit` sends the status list to the windows.
class DownloadStatus {
 public:
  virtual ~DownloadStatus() = default;
  virtual void set(Phase phase, std::uint64_t bytes, std::uint16_t files) = 0;
  virtual void emit() = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Bytes free for the user on the folder's volume; none when it cannot be asked.
using FreeSpace = std::function<std::optional<std::uint64_t>(const fs::path&)>;
std::optional<std::uint64_t> volume_free_bytes(const fs::path& folder);

struct DownloadInput {
  const Catalogue* catalogue = nullptr;
  ModelId model = ModelId::Small;
  fs::path folder;
  std::string repository;
  RangeFetcher* fetcher = nullptr;
  const CancelToken* token = nullptr;
  DownloadStatus* status = nullptr;
  FreeSpace free_space = volume_free_bytes;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

enum class Outcome : std::uint8_t { Done, Cancelled, Failed };
struct DownloadResult {
  Outcome outcome = Outcome::Done;
  ModelError error = ModelError::Storage;  // Failed only
};
DownloadResult download_model(const DownloadInput& in);

// Emits the first report, then after 1 MiB of growth or 250 ms.
class ProgressReporter {
 public:
  ProgressReporter(DownloadStatus& status, Clock clock, std::uint64_t base, std::uint16_t files)
      : status_(status), clock_(std::move(clock)), base_(base), files_(files) {}
  void report(std::uint64_t written);

 private:
  DownloadStatus& status_;
  Clock clock_;
  std::uint64_t base_;
  std::uint16_t files_;
  bool emitted_ = false;
  std::uint64_t last_ = 0;
  std::chrono::steady_clock::time_point last_time_{};
};

}  // namespace qev::models
