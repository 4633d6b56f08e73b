// gofa-standin <container> [version] [kept]: Gofa as far as Qev sees it. Registers
// Gofa (with the version, 0.15.0 by default) in the suite container, posts
// the change bus, then
// answers each complete hand-off package in handoff/call/<uuid> once: a
// meeting package of that call is written to handoff/call-result/<uuid>/
// meeting.gofa (through a temporary and a rename), the change bus is
// posted, and the package is taken out of the container (copied to <kept>/<uuid> first when a
// third argument names a folder). Prints "ready" once registered and "result <uuid>" per answer;
// ends when stdin closes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manifest_fixture.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/change_bus.hpp"
#include "zip_fixture.hpp"

namespace fs = std::filesystem;
namespace tg = tavro::graph;

namespace {

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

void answer(const fs::path& container, const std::string& uuid) {
  const fs::path folder = container / "handoff" / "call-result" / uuid;
  fs::create_directories(folder);
  const fs::path temporary = folder / ".meeting.gofa.part";
  qev::meeting_package::test::write_zip(
      temporary, {{"manifest.json", qev::meeting_package::test::manifest_json(uuid)}});
  fs::rename(temporary, folder / "meeting.gofa");
  tg::ChangeBus::open(container).post();
  std::cout << "result " << uuid << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gofa-standin <container> [version]\n";
    return 2;
  }
  const fs::path container = argv[1];
  const std::string version = argc > 2 ? argv[2] : "0.15.0";
  const std::optional<fs::path> kept = argc > 3 ? std::optional<fs::path>(argv[3]) : std::nullopt;
  const tg::AppRegistry registry(tg::Container{container});
  auto presence = registry.register_app(tg::SuiteApp::Gofa, fs::absolute(argv[0]), version);
  if (!presence) {
    std::cerr << presence.error().text() << "\n";
    return 1;
  }
  // The running applications look again.
  tg::ChangeBus::open(container).post();
  std::cout << "ready" << std::endl;
  std::set<std::string> answered;
  while (!stdin_closed()) {
    std::vector<fs::path> complete;
    std::error_code ec;
    for (fs::directory_iterator it(container / "handoff" / "call", ec), end; !ec && it != end;
         it.increment(ec))
      if (fs::exists(it->path() / "manifest.json")) complete.push_back(it->path());
    for (const auto& package : complete) {
      const std::string uuid = package.filename().string();
      if (!answered.insert(uuid).second) continue;
      if (kept) fs::copy(package, *kept / uuid, fs::copy_options::recursive, ec);
      answer(container, uuid);
      fs::remove_all(package, ec);  // taken: the package leaves the container
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
