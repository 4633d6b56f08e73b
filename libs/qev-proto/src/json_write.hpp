#pragma once
// The wire forms are written with the compact writer of tavro-support.
#include "tavro/support/json_writer.hpp"

namespace qev::proto::impl {

using tavro::support::JsonWriter;

}  // namespace qev::proto::impl
