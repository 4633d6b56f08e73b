#pragma once
// Test seams of the settings store.
#include <filesystem>

namespace qev::app::settings_store::testing {

// Called after a document file was replaced and before it is read back
// (nullptr clears it); lets a test change the file at that moment.
using AfterReplaceHook = void (*)(const std::filesystem::path& path);
void set_after_replace_hook(AfterReplaceHook hook);

}  // namespace qev::app::settings_store::testing
