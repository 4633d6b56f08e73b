// Reading a document file through the one bounded reader: never through a
// link, never waiting on anything that is not a regular file.
#include <cerrno>
#include <cstring>

#include "qev/app/settings_store/store.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::settings_store {

using tavro::support::err;

Result<std::optional<std::string>, StoreError> read_document_file(const fs::path& path) {
  auto text = tavro::support::read_file(path, kMaxDocumentBytes);
  if (!text) {
    const auto& e = text.error();
    if (e.code == ENOENT) return std::optional<std::string>();
    if (tavro::support::refused_as_file(e))
      return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
    return err(store_error(StoreErrorKind::Io, e.code != 0 ? std::strerror(e.code) : e.text()));
  }
  if (!tavro::support::is_valid_utf8(*text))
    return err(store_error(StoreErrorKind::Io, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace qev::app::settings_store
