// Whole package bytes as a ZIP archive in memory: archive reading, root choice,
// limits and the manifest decoder together.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "manifest_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  auto read = qev::meeting_package::impl::read_zip_manifest(fd, "fuzz.zip");
  if (read.ok()) {
    if (read.value().bytes.size() > qev::meeting_package::kManifestLimit) std::abort();
    (void)qev::meeting_package::decode_manifest(read.value().bytes);
  }
  return 0;
}
