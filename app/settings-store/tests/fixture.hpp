/*
 * Gives each test its own configuration and data folders below the system's temporary folder and
 * removes them afterwards. The folders are only named, not created, so a test starts without any
 * files until it calls put or saves through a store.
 */
#pragma once
// Temporary configuration and data folders for one test, and file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qev/app/settings_store/store.hpp"

namespace qev::app::settings_store {

class StoreFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root = std::filesystem::temp_directory_path() /
           ("settings-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    config = root / "config" / "qev";
    data = root / "data" / "qev";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static void put(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file when put returns.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A missing file gives an empty string, just like an empty file.
    s << in.rdbuf();
    return s.str();
  }
  Store open() {
    auto store = Store::open(config, data);
    if (!store.ok()) ADD_FAILURE() << store.error().text();
    return std::move(store).value();
  }
  std::filesystem::path settings_file() const { return config / "settings.json"; }
  std::filesystem::path state_file() const { return data / "state.json"; }

  std::filesystem::path root, config, data;
};

inline std::string error_text(const auto& result) {
  return result.ok() ? std::string("<ok>") : result.error().text();
}

// The messages are spelled out again instead of taken from StoreError::text(), so a test comparing
// against them notices changed wording.
inline constexpr std::string_view kUnsupported =
    "Die Einstellungen können mit dieser Version nicht sicher gespeichert werden. Vorhandene Daten "
    "bleiben unverändert.";
inline constexpr std::string_view kChangedOutside =
    "Die Einstellungen wurden außerhalb der App geändert. Bitte die App neu starten.";
inline constexpr std::string_view kNotRegular =
    "Die Einstellungsdatei ist keine reguläre Datei oder ist zu groß.";

}  // namespace qev::app::settings_store
