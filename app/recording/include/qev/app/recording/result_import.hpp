#pragma once
// Gofa's answer to a hand-off: the meeting package `meeting.gofa` that it
// writes to <container>/handoff/call-result/<callUuid>. It is taken only when
// it opens as a package of the same call, copied into the recording's
// `share` folder (from where it is delivered), stamped in `session.json`,
// and removed from the container once every recipient has it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qev/app/recording/handoff_job.hpp"
#include "qev/forms/recording_records.hpp"

namespace qev::app::recording {

// A package carries a call's audio tracks (each under 4 GiB) and up to
// 16 GiB of screen recordings, with what gofa adds.
inline constexpr std::uint64_t kResultBytesLimit = 68'719'476'736;  // 64 GiB
inline constexpr std::string_view kFallbackMeetingName = "Meeting.gofa";

struct ResultPackage {
  std::filesystem::path path;  // meeting.gofa in the container
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // 0 before 1970
  std::string file_name;         // its name in the share folder
};

// The call's result folder; an entry of another letter case is found too.
std::filesystem::path result_package_dir(const std::filesystem::path& container,
                                         std::string_view call_uuid);
// The result when it is there and a valid package of this call.
std::optional<ResultPackage> import_result_package(const std::filesystem::path& container,
                                                   std::string_view call_uuid);
// Copies `source` to `target` through a temporary, replacing what is there,
// from one descriptor opened without following a link. Nothing (logged) when
// it is no plain file, passes `limit` bytes (also while it is copied) or the
// copy is no package of `call_uuid`; else the stamp of what was copied.
tavro::support::Result<std::optional<forms::ResultStamp>, HandoffError> stage_result_file(
    const std::filesystem::path& source, const std::filesystem::path& target,
    std::string_view call_uuid, std::uint64_t limit = kResultBytesLimit);
// The kept package in the session's share folder: the first "*.gofa" by path.
std::optional<std::filesystem::path> find_share_package(const std::filesystem::path& folder);

struct NothingToDeliver {};
struct ResultNotYet {};
using DeliveryPackage = std::variant<NothingToDeliver, ResultNotYet, std::filesystem::path>;
tavro::support::Result<DeliveryPackage, HandoffError> prepare_delivery_package(
    const std::filesystem::path& container, const std::filesystem::path& folder);
// After delivery: true once every recipient is served and the result, if
// any, left the container.
tavro::support::Result<bool, HandoffError> settle_result_package(
    const std::filesystem::path& container, const std::filesystem::path& folder);

}  // namespace qev::app::recording
