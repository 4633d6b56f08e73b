#pragma once
// The wire records are read with the strict pull reader of tavro-support.
#include "tavro/support/json_reader.hpp"

namespace qev::proto::impl {

using tavro::support::kReaderDepthLimit;
using tavro::support::nests_deeper_than;
using tavro::support::parse_json_value;
using tavro::support::PullReader;
using tavro::support::ReadFailure;
using tavro::support::RecordShape;
using tavro::support::run_reader;

}  // namespace qev::proto::impl
