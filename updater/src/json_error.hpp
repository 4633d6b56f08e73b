#pragma once
// Turns the strict reader's failure into the updater's JSON error.
#include "qev/proto/error.hpp"
#include "qev/updater/error.hpp"

namespace qev::updater::impl {

inline UpdaterError from_json_error(const qev::proto::JsonReadError& e) {
  return UpdaterError::json(e.message, JsonPosition{e.line, e.column});
}

}  // namespace qev::updater::impl
