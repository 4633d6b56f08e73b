/*
 * Finds out whether a D-Bus session bus can be expected and, if not, marks the address variable as
 * disabled for the whole process.
 */
#include "qev/app/surface/session_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace qev::app::surface {

namespace {
constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::string_view kDisabled = "disabled:";
}  // namespace

bool session_bus_present() {
  const char* address = std::getenv(kAddressVariable);
  // A non-empty address decides alone; otherwise the bus socket in the runtime folder does.
  if (address != nullptr && *address != '\0') return std::string_view(address) != kDisabled;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

void keep_off_absent_session_bus() {
  if (!session_bus_present()) ::setenv(kAddressVariable, kDisabled.data(), 1);
}

}  // namespace qev::app::surface
