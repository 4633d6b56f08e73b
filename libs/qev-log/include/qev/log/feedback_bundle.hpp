#pragma once
// The log excerpt a feedback report carries: the newest log text of the last
// seven days within a byte budget, one section per file, oldest file first,
// with the user's home folder written as "~".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::log {

inline constexpr std::int64_t kFeedbackAgeLimit = 604'800;  // seconds
inline constexpr std::size_t kFeedbackBudget = 512'000;
inline constexpr std::size_t kFeedbackLeastBudget = 200;
// Files beyond this size are read from their end only: log files stay far
// below it, and a stray huge file must not be held in memory whole.
inline constexpr std::uint64_t kFeedbackReadLimit = 8u << 20;

// $HOME when it is set and absolute, else the password database's folder.
std::optional<std::filesystem::path> home_folder();
// The password database's home folder of this user (absolute), without $HOME.
std::optional<std::filesystem::path> password_home();

// Every occurrence of `home` (longer than one byte, a trailing "/" ignored)
// that ends a path component (the next byte is "/", the end, or a byte that
// cannot continue a file name in a log line) becomes "~".
std::string replace_home(std::string text, std::string_view home);

// Never fails: an unlistable folder or unreadable files give less (or "").
std::string build_feedback_bundle(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qev::log
