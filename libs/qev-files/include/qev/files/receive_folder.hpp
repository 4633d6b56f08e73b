#pragma once
// The folders received files (and the archives of sent folders) are written
// to, made so that another local user cannot redirect or read them.
#include <filesystem>

#include "qev/files/error.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/result.hpp"

namespace qev::files {

// Makes `folder` and its missing parents (mkdirat, 0700). A folder on the way
// that others may write to must have the sticky bit (as /tmp has), and what
// lies in it is never taken through a link and must belong to this user or to
// root; `folder` itself must belong to this user and be writable by nobody
// else. Otherwise an Io error whose text names the folder and why it was refused.
// The folder's descriptor (O_PATH): files are made relative to it, never again
// through the path.
tavro::support::Result<tavro::support::UniqueFd, FilesError> prepare_receive_folder(
    const std::filesystem::path& folder);

}  // namespace qev::files
