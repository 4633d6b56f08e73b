/*
 * Runs one model download from the check of the disk to the last file moved into place.
 * download_model first walks all files and sorts out what is still missing, then fetches that
 * through a RangeFetcher whose callbacks judge the response head and write the body to the partial
 * file. Progress goes through ProgressReporter to DownloadStatus. The partial file's length is the
 * resume point, so most ways out of a transfer flush it first. The cancel token is checked between
 * steps and also interrupts a waiting request.
 */
#include "qev/models/download.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/http/client.hpp"

namespace qev::models {
namespace {

// Sticks at the largest value where a plain sum would wrap to a small one. The test subtracts, so
// it cannot overflow itself.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

ModelError error_of(FsCode c) {
  return c == FsCode::Integrity ? ModelError::Integrity : ModelError::Storage;
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars accepts no plus sign, so it is removed first. Just one is removed: "+5" gives 5,
  // while "++5" and "+" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses overflow and trailing text: "12x" stops at the x and gives none.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

class HttpRangeFetcher : public RangeFetcher {
 public:
  explicit HttpRangeFetcher(std::shared_ptr<const http::HttpClient> c) : client_(std::move(c)) {}
  FetchEnd fetch_range(const std::string& url, std::optional<std::uint64_t> offset, RangeSink& sink,
                       const CancelToken& cancel) override {
    // Offsets, lengths and digests count the bytes of the stored file, so a compressed body would
    // match none of them.
    http::Headers headers{{"Accept-Encoding", "identity"}};
    if (offset) headers.push_back({"Range", "bytes=" + std::to_string(*offset) + "-"});
    bool stopped = false;
    http::BodySink body{[&](const http::ResponseHead& h) -> std::optional<http::HttpError> {
                          RangeHead head{h.status, http::announced_length(h), std::nullopt};
                          if (auto cr = h.header("content-range")) {
                            // A value with control or non-ASCII bytes is treated as absent, and
                            // check_range_response then rejects a 206 answer as an integrity
                            // error.
                            bool printable = true;
                            for (char c : *cr)
                              if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) printable = false;
                            if (printable) head.content_range = std::string(*cr);
                          }
                          if (sink.on_head(head)) return std::nullopt;
                          // Aborting makes the client's result an error; this flag tells a stop by
                          // the sink from a broken connection.
                          stopped = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "stopped");
                        },
                        [&](std::span<const std::uint8_t> data) -> std::optional<http::HttpError> {
                          if (sink.on_data(data)) return std::nullopt;
                          stopped = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "stopped");
                        }};
    // The download is blocking work on a thread of its own: each request gets
    // an io_context of its own.
    boost::asio::io_context io;
    bool complete = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          complete = (co_await client_->get(url, std::move(headers), std::move(body))).ok();
        },
        boost::asio::detached);
    // A cancel stops the request wherever it waits (connect, head, the next
    // chunk), not only when a chunk arrives.
    auto stopper = std::make_shared<IoStopper>(io);
    // The token can keep this callback after the request has ended, hence the shared stopper. If
    // the token is already cancelled, the callback runs at once and io.run() returns without doing
    // the request.
    cancel.on_cancel([stopper] { stopper->stop(); });
    io.run();
    // Must come before `io` is destroyed: a later cancel then finds a null pointer and not a dead
    // context.
    stopper->detach();
    // A cancel wins even over a body that arrived in full. Nothing is lost, since the next run
    // finds the complete partial file and can place it without a request.
    if (stopped || cancel.cancelled()) return FetchEnd::Stopped;
    return complete ? FetchEnd::Complete : FetchEnd::NetworkError;
  }

 private:
  // Stops one request's io_context while it runs; nothing once it has ended.
  class IoStopper {
   public:
    explicit IoStopper(boost::asio::io_context& io) : io_(&io) {}
    void stop() {
      // Held during the stop call, so detach() waits for it and the context cannot go away in the
      // middle.
      std::lock_guard lock(mu_);
      if (io_) io_->stop();
    }
    void detach() {
      std::lock_guard lock(mu_);
      io_ = nullptr;
    }

   private:
    std::mutex mu_;
    boost::asio::io_context* io_;
  };

 private:
  std::shared_ptr<const http::HttpClient> client_;
};

struct Pending {
  fs::path final_path, partial;
  ModelFile row;
  std::uint64_t offset = 0;
};

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::unique_ptr<RangeFetcher> http_range_fetcher(std::shared_ptr<const http::HttpClient> client) {
  return std::make_unique<HttpRangeFetcher>(std::move(client));
}

RangeVerdict check_range_response(const RangeHead& head, std::uint64_t o, std::uint64_t n) {
  // No Range header was sent, so just a full 200 answer fits. A missing Content-Length compares
  // unequal to `n` and counts as an integrity error.
  if (o == 0) {
    if (head.status != 200) return RangeVerdict::Network;
    return head.content_length == n ? RangeVerdict::Append : RangeVerdict::Integrity;
  }
  // The server ignored the range and sends the whole file, so the caller has to empty the partial
  // file before it writes.
  if (head.status == 200)
    return head.content_length == n ? RangeVerdict::Restart : RangeVerdict::Integrity;
  if (head.status != 206) return RangeVerdict::Network;
  if (!head.content_range) return RangeVerdict::Integrity;
  std::string_view cr = *head.content_range;
  if (cr.substr(0, 6) != "bytes ") return RangeVerdict::Integrity;
  cr.remove_prefix(6);
  auto dash = cr.find('-');
  auto slash = cr.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return RangeVerdict::Integrity;
  auto start = parse_u64(cr.substr(0, dash));
  auto end = parse_u64(cr.substr(dash + 1, slash - dash - 1));
  auto size = parse_u64(cr.substr(slash + 1));
  // For offset 100 of 1000 bytes this accepts "bytes 100-999/1000" with a Content-Length of 900.
  // An unknown size, written "*", does not parse and is refused. The order matters: once end <
  // size and size == n hold, n is at least 1 and n - 1 cannot wrap.
  if (!start || !end || !size || *start != o || *end < *start || *end >= *size || *size != n ||
      *end != n - 1 || head.content_length != n - o)
    return RangeVerdict::Integrity;
  return RangeVerdict::Append;
}

std::string source_address(std::string_view repository, std::string_view path) {
  std::string out(repository);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/resolve/";
  out += kRevision;
  out += '/';
  out += path;
  return out;
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize, not
  // f_bsize.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void ProgressReporter::report(std::uint64_t written) {
  const std::uint64_t current = sat_add(base_, written);
  // The stored status is updated on each report; just the event to the windows is held back below.
  status_.set(Phase::Downloading, current, files_);
  const auto now = clock_();
  // A restart lowers the count. Growth is then 0 instead of a wrapped huge number, and the time
  // limit alone decides about the next event.
  const std::uint64_t growth = current > last_ ? current - last_ : 0;
  if (emitted_ && growth < (1u << 20) && now - last_time_ < std::chrono::milliseconds(250)) return;
  emitted_ = true;
  last_ = current;
  last_time_ = now;
  status_.emit();
}

DownloadResult download_model(const DownloadInput& in) {
  // The pointers in `in` must be non-null and stay valid for the whole call, which blocks until
  // the run ends.
  const auto failed = [](ModelError e) { return DownloadResult{Outcome::Failed, e}; };
  const DownloadResult cancelled{Outcome::Cancelled};
  auto& status = *in.status;
  const auto& token = *in.token;

  auto dir = ensure_model_dir(in.folder);
  if (!dir.ok()) return failed(error_of(dir.code));

  // `done` counts bytes of files in place, `resumed` bytes already in partial files, and
  // `remaining` bytes still to fetch.
  std::uint64_t done = 0, resumed = 0, remaining = 0;
  std::uint16_t files_done = 0;
  std::vector<Pending> pending;
  for (const auto& row : in.catalogue->files(in.model)) {
    if (token.cancelled()) return cancelled;
    if (auto c = create_parent_dirs(dir.value, row); c != FsCode::Ok) return failed(error_of(c));
    auto final_path = safe_join(dir.value, row.path);
    if (!final_path.ok())
      return failed(final_path.code == FsCode::Integrity ? ModelError::Integrity
                                                         : ModelError::Storage);
    auto final_size = file_size_no_follow(final_path.value);
    if (!final_size.ok() && final_size.code != FsCode::Absent)
      return failed(error_of(final_size.code));
    status.set(Phase::Verifying, sat_add(done, resumed), files_done);
    status.emit();
    // A final file that fails its check is not an error here: it goes on as missing and is
    // replaced once a new copy is verified.
    if (final_size.ok() && verify_file_digest(final_path.value, row) == Verify::Ok) {
      done = sat_add(done, row.size);
      if (files_done < 65535) ++files_done;
      status.set(Phase::Verifying, sat_add(done, resumed), files_done);
      continue;
    }
    auto part = partial_path(final_path.value);
    if (!part.ok()) return failed(ModelError::Storage);
    auto part_size = file_size_no_follow(part.value);
    if (!part_size.ok() && part_size.code != FsCode::Absent)
      return failed(error_of(part_size.code));
    std::uint64_t offset = part_size.ok() ? part_size.value : 0;
    // Longer than the finished file, so it cannot be a beginning of it; the download starts from
    // zero.
    if (offset > row.size) {
      if (truncate_partial(part.value) != FsCode::Ok) return failed(ModelError::Storage);
      offset = 0;
    }
    // All bytes are there, for example after a cancel just before the move, so placing the file is
    // tried without any request. A wrong digest empties it and queues the file from offset 0.
    if (offset == row.size) {
      switch (promote_partial(row, part.value, final_path.value, token)) {
        case Promote::Placed:
          done = sat_add(done, row.size);
          if (files_done < 65535) ++files_done;
          continue;
        case Promote::Integrity:
          if (truncate_partial(part.value) != FsCode::Ok) return failed(ModelError::Storage);
          offset = 0;
          break;
        case Promote::Cancelled:
          return cancelled;
        case Promote::Storage:
          return failed(ModelError::Storage);
      }
    }
    resumed = sat_add(resumed, offset);
    remaining = sat_add(remaining, row.size - offset);
    pending.push_back({final_path.value, part.value, row, offset});
  }
  status.set(Phase::Verifying, sat_add(done, resumed), files_done);
  if (pending.empty()) return {Outcome::Done};

  // Asked after the walk, since just the missing bytes need room: a 1000-byte file with 400 bytes
  // in its partial file counts 600.
  auto free_bytes = in.free_space(dir.value);
  if (!free_bytes) return failed(ModelError::Storage);
  if (remaining > *free_bytes) return failed(ModelError::InsufficientSpace);

  std::uint64_t total = sat_add(done, resumed);
  for (auto& p : pending) {
    if (token.cancelled()) return cancelled;
    const std::uint64_t n = p.row.size;
    // Everything except this file's own partial bytes. With 100 bytes done and partial files of 20
    // out of 50 and 10 out of 30, total is 130 and the first base 110. That file ends at 160, the
    // second has base 150 and ends at 180, the full sum.
    const std::uint64_t base = total > p.offset ? total - p.offset : 0;
    ProgressReporter reporter(status, in.clock, base, files_done);
    reporter.report(p.offset);
    const std::string url = source_address(in.repository, p.row.path);

    auto opened = open_partial(p.partial);
    if (!opened.ok()) return failed(error_of(opened.code));
    FdGuard fd{opened.value};
    const off_t len = ::lseek(fd.fd, 0, SEEK_END);
    // New bytes are written at the end of the file, so its length must still equal the offset that
    // is requested; otherwise the parts would overlap or leave a gap.
    if (len < 0 || static_cast<std::uint64_t>(len) != p.offset || p.offset > n)
      return failed(ModelError::Storage);
    const auto flush = [&] { return ::fsync(fd.fd) == 0; };
    const auto empty_file = [&] {
      return ::ftruncate(fd.fd, 0) == 0 && ::lseek(fd.fd, 0, SEEK_SET) == 0;
    };

    bool restarted = false;
    for (;;) {
      if (token.cancelled()) return flush() ? cancelled : failed(ModelError::Storage);
      // What stopped the body, when the sink stopped it.
      std::optional<DownloadResult> stop;
      bool retry_416 = false;
      std::uint64_t received = 0;
      RangeSink sink{[&](const RangeHead& head) {
                       // The server refuses the offset. The sink cannot send a new request, so it
                       // sets a flag and the loop asks again from zero. This happens once per
                       // file; a further 416 goes through the normal check and ends as a network
                       // error.
                       if (head.status == 416 && p.offset > 0 && !restarted) {
                         retry_416 = true;
                         return false;
                       }
                       switch (check_range_response(head, p.offset, n)) {
                         case RangeVerdict::Append:
                           return true;
                         case RangeVerdict::Restart:
                           if (!empty_file()) {
                             stop = failed(ModelError::Storage);
                             return false;
                           }
                           // The length check per chunk and the final count both use the offset,
                           // so it must change before the first chunk of the full body arrives.
                           p.offset = 0;
                           reporter.report(0);
                           return true;
                         case RangeVerdict::Network:
                           stop = failed(ModelError::Network);
                           return false;
                         case RangeVerdict::Integrity:
                           stop = failed(ModelError::Integrity);
                           return false;
                       }
                       return false;
                     },
                     [&](std::span<const std::uint8_t> chunk) {
                       if (token.cancelled()) {
                         stop = cancelled;
                         return false;
                       }
                       // `received` cannot pass n - offset because of this very test, so the
                       // subtraction does not wrap. With n 1000, offset 600 and 300 received, a
                       // chunk of 100 bytes fits and one of 101 does not.
                       if (chunk.size() > n - p.offset - received) {
                         // More than the file holds: what was written cannot be trusted.
                         const bool emptied = empty_file();
                         reporter.report(0);
                         stop =
                             emptied ? failed(ModelError::Integrity) : failed(ModelError::Storage);
                         return false;
                       }
                       std::size_t off = 0;
                       // write() may take just part of the chunk or be interrupted by a signal, so
                       // it repeats until all bytes are written.
                       while (off < chunk.size()) {
                         ssize_t w = ::write(fd.fd, chunk.data() + off, chunk.size() - off);
                         if (w < 0 && errno == EINTR) continue;
                         if (w <= 0) {
                           stop = failed(ModelError::Storage);
                           return false;
                         }
                         off += static_cast<std::size_t>(w);
                       }
                       received += chunk.size();
                       reporter.report(p.offset + received);
                       return true;
                     }};
      const auto end = in.fetcher->fetch_range(
          url, p.offset > 0 ? std::optional(p.offset) : std::nullopt, sink, token);
      if (retry_416) {
        if (!empty_file() || !flush()) return failed(ModelError::Storage);
        p.offset = 0;
        restarted = true;
        reporter.report(0);
        continue;
      }
      // Checked before `end`, because the sink knows the precise reason while the fetcher reports
      // no more than Stopped. A failed flush outranks that reason.
      if (stop) {
        if (!flush()) return failed(ModelError::Storage);
        return *stop;
      }
      if (end == FetchEnd::Stopped && token.cancelled())
        return flush() ? cancelled : failed(ModelError::Storage);
      if (end != FetchEnd::Complete)
        return flush() ? failed(ModelError::Network) : failed(ModelError::Storage);
      // The bytes must reach the disk before the file gets its final name, or a crash could leave
      // an incomplete file there.
      if (!flush()) return failed(ModelError::Storage);
      // A body that ended early keeps its partial file, and the next run resumes from it.
      if (p.offset + received != n) return failed(ModelError::Network);
      break;
    }
    ::close(fd.fd);
    // Keeps the guard from closing the same number again, which by then may belong to another open
    // file.
    fd.fd = -1;
    switch (promote_partial(p.row, p.partial, p.final_path, token)) {
      case Promote::Placed:
        break;
      case Promote::Integrity:
        reporter.report(0);
        return failed(ModelError::Integrity);
      case Promote::Cancelled:
        return cancelled;
      case Promote::Storage:
        return failed(ModelError::Storage);
    }
    // Counted from `base`, so the sum is right whether the file was resumed or restarted.
    total = sat_add(base, n);
    done = sat_add(done, n);
    if (files_done < 65535) ++files_done;
    status.set(Phase::Downloading, total, files_done);
    status.emit();
  }
  return {Outcome::Done};
}

}  // namespace qev::models
