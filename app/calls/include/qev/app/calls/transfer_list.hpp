#pragma once
// The call's file transfers as the snapshot shows them, and the local path of
// a received file, checked to be a plain file inside the receive folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/engine/files_module.hpp"

namespace qev::app::calls {

// Replaces the `transfers` section with the engine's list: each entry keeps
// the `at` of the entry with its id (new ones get `now_ms`), carries the
// notes of a bad end, and the list is sorted by `at`, stable.
void rebuild_transfer_list(state::AppSnapshot& snapshot,
                           const std::vector<engine::TransferView>& transfers, std::int64_t now_ms);

// The resolved path of `file` when it is a plain file (not a link, not a
// folder) inside `folder`, else the German text.
tavro::support::Result<std::filesystem::path, std::string> check_received_path(
    const std::filesystem::path& file, const std::filesystem::path& folder);

// The full path of the finished received file with this transfer id.
boost::asio::awaitable<tavro::support::Result<std::string, std::string>> find_transfer(
    surface::App& app, std::string tid);

}  // namespace qev::app::calls
