// Reading a document file without following a link and without blocking on
// anything that is not a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qev/app/settings_store/store.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::settings_store {

using tavro::support::err;

namespace {

StoreError io_error(int e) {
  return store_error(StoreErrorKind::Io, std::strerror(e));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::optional<std::string>, StoreError> read_document_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a link fails with ELOOP.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    if (e == ELOOP) return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
    return err(io_error(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(io_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
  std::string text;
  text.resize(kMaxDocumentBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDocumentBytes) return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
  text.resize(got);
  if (!tavro::support::is_valid_utf8(text))
    return err(store_error(StoreErrorKind::Io, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

}  // namespace qev::app::settings_store
