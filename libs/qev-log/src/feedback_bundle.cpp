/*
 * Joins the recent files of a folder into one text of limited size, with the home folder shown as
 * "~". build_feedback_bundle lists regular files, sorts them newest first and spends the budget in
 * that order, so older files are the ones shortened or left out. Each file goes through read_file,
 * UTF-8 repair, replace_home and then the cut to the room left. The sections are finally joined in
 * reverse, so the newest ends the text.
 */
#include "qev/log/feedback_bundle.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tavro/support/text.hpp"

namespace qev::log {

namespace fs = std::filesystem;

namespace {

// A byte that may continue a file name as log lines show one.
bool name_byte(unsigned char c) {
  // Bytes from 0x80 up count as part of a name, so a UTF-8 letter after the home path marks a
  // longer name and not its end.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '~' || c >= 0x80;
}

struct Candidate {
  fs::path path;
  std::chrono::system_clock::time_point written;
};

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The whole file, or its last kFeedbackReadLimit bytes; none when unreadable.
std::optional<std::string> read_file(const fs::path& path) {
  // The path may name something else than it did at the caller's lstat. O_NOFOLLOW refuses a link,
  // O_NONBLOCK keeps a pipe from blocking the open, and fstat then judges the file actually
  // opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  off_t offset = size > kFeedbackReadLimit ? static_cast<off_t>(size - kFeedbackReadLimit) : 0;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The file can grow during the read, so the size from fstat does not bound the loop; this test
    // does. The text may pass the limit by less than one buffer, and the erase below trims that
    // from the front.
    if (n == 0 || text.size() >= kFeedbackReadLimit) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(fd);
  if (text.size() > kFeedbackReadLimit) text.erase(0, text.size() - kFeedbackReadLimit);
  return text;
}

}  // namespace

std::optional<fs::path> home_folder() {
  // An unset, empty or relative HOME falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute())
    return fs::path(home);
  return password_home();
}

std::optional<fs::path> password_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  // pw_dir points into `buf` and must be copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::string replace_home(std::string text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // An empty home or "/" names no particular folder; replacing it would turn slashes all over the
  // text into "~".
  if (home.size() <= 1) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
    const std::size_t end = at + home.size();
    // With home "/home/ab", "/home/ab/x" becomes "~/x", while "/home/abc" and "/mnt/home/ab" stay,
    // as there the match is part of a longer name or path.
    const bool starts =
        at == 0 || (!name_byte(static_cast<unsigned char>(text[at - 1])) && text[at - 1] != '/');
    const bool ends =
        end == text.size() || text[end] == '/' || !name_byte(static_cast<unsigned char>(text[end]));
    if (!starts || !ends) {
      ++at;
      continue;
    }
    out.append(text, from, at - from);
    out += '~';
    // `from` is the first byte not yet copied to `out`; rejected matches leave it alone, so their
    // text goes out with the next piece.
    from = at = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string build_feedback_bundle(const fs::path& folder, const std::optional<fs::path>& home,
                                  std::chrono::system_clock::time_point now) {
  const auto cutoff = now - std::chrono::seconds(kFeedbackAgeLimit);
  std::vector<Candidate> files;
  std::error_code ec;
  // An error ends the scan and keeps what was found so far; a folder that cannot be opened gives
  // an empty bundle.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Regular files only: no folders, links, pipes or devices.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = modified(st);
    if (written >= cutoff) files.push_back({it->path(), written});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });

  // Repaired the same way as the file text, or a home path with invalid bytes would no longer
  // match it.
  const std::string home_text =
      home ? tavro::support::to_valid_utf8(home->string()) : std::string();
  std::vector<std::string> sections;
  std::size_t remaining = kFeedbackBudget;
  for (const auto& file : files) {
    if (remaining < kFeedbackLeastBudget) break;
    auto bytes = read_file(file.path);
    if (!bytes) continue;
    // The home path is replaced before the cut below, which could otherwise split it and leave a
    // remainder that no longer matches.
    std::string text = replace_home(tavro::support::to_valid_utf8(*bytes), home_text);
    const std::string header =
        "===== " + tavro::support::to_valid_utf8(file.path.filename().string()) + " =====\n";
    const std::size_t room = remaining > header.size() ? remaining - header.size() : 0;
    if (text.size() > room) {
      std::size_t start = text.size() - room;
      // Skips UTF-8 continuation bytes (10xxxxxx) so the cut does not start inside a character,
      // then moves to the next line start. Without a further newline the partial line is kept.
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        ++start;
      if (const std::size_t nl = text.find('\n', start); nl != std::string::npos) start = nl + 1;
      text.erase(0, start);
    }
    const std::size_t used = header.size() + text.size();
    remaining = remaining > used ? remaining - used : 0;
    sections.push_back(header + text);
  }
  std::string bundle;
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    if (it != sections.rbegin()) bundle += '\n';
    bundle += *it;
  }
  return bundle;
}

}  // namespace qev::log
