#pragma once
// The suite container: the folder that the applications of the suite share,
// its layout, the application identifiers, resource names and stored times.
//
// The suite store over SQLite, of which this is the root: container and store handles, opening a
// store with the shared migrations, the writer lock and write transactions, store errors, the event
// log, the change bus, the app registry, the suite JSON writer, the contacts export, the action
// registry, queue and worker, and projection nodes with the catalog check and the graph reader.
// `tools/tavro-graph-helper` is the second process of the multi-process tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/graph/error.hpp"

namespace tavro::graph {

struct Container {
  std::filesystem::path path;
};

// The applications of the suite; the index is part of the suite's contract.
enum class SuiteApp : std::uint8_t { Gofa = 0, Skav = 1, Tirsk = 2, Core = 3, Qev = 4 };

// "gofa", "skav", "tirsk", "core", "qev".
std::string_view text(SuiteApp app);
// Exact, case-sensitive.
std::optional<SuiteApp> parse_suite_app(std::string_view text);

// A resource of the suite: "tavro:" app "/" type "/" id; the id may hold "/".
struct Urn {
  SuiteApp app = SuiteApp::Qev;
  std::string type;
  std::string id;

  static Urn make(SuiteApp app, std::string_view type, std::string_view id);
  static std::optional<Urn> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Urn&) const = default;
};

// TAVRO_CONTAINER_DIR when set and not empty (used unchanged), otherwise the
// default root. Creates nothing.
GraphResult<Container> container_dir();
// The local application-data folder joined with "tavro": $XDG_DATA_HOME (when
// absolute) or ~/.local/share.
std::optional<std::filesystem::path> default_container_root();
// Creates the folder and its missing parents (0700); a file in the way is Io.
GraphResult<void> ensure_container(const Container& container);

std::filesystem::path core_db_path(const Container& container);
std::filesystem::path runtime_dir(const Container& container);
std::filesystem::path projection_db_path(const Container& container, SuiteApp app);
std::filesystem::path handoff_dir(const Container& container);

// Stored times: UTC "YYYY-MM-DD HH:MM:SS.mmm", rounded to the millisecond, so
// that stored times sort as text.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
std::string format_timestamp(Instant instant);

}  // namespace tavro::graph
