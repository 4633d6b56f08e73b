// qev-update-check <config.json> <running version> [<download folder>]
// <config.json> holds the updater section of the configuration. Checks its
// endpoints like the updater does; when an update is found, downloads and
// verifies it. Prints "no update", or "update <version> (running <version>)"
// and then "verified <n> bytes"; on failure the updater's error text (exit 1).
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/updater/config.hpp"
#include "qev/updater/target.hpp"
#include "tavro/support/atomic_file.hpp"

namespace {

using qev::updater::UpdaterError;

int fail(const UpdaterError& e) {
  std::printf("%s\n", qev::updater::text(e).c_str());
  return 1;
}

boost::asio::awaitable<int> run(qev::updater::Updater updater) {
  auto found = co_await updater.check();
  if (!found) co_return fail(found.error());
  if (!found->has_value()) {
    std::printf("no update\n");
    co_return 0;
  }
  const qev::updater::Update& update = **found;
  std::printf("update %s (running %s)\n", update.version.c_str(), update.current_version.c_str());
  std::fflush(stdout);
  auto package = co_await update.download(nullptr, nullptr);
  if (!package) co_return fail(package.error());
  std::printf("verified %llu bytes\n", static_cast<unsigned long long>(package->size()));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: qev-update-check <config.json> <running version> [<download folder>]\n");
    return 2;
  }
  auto text = tavro::support::read_file(argv[1], 1 << 20);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], text.error().text().c_str());
    return 2;
  }
  auto config = qev::updater::read_config(*text);
  if (!config) return fail(config.error());
  auto version = qev::updater::parse_version(argv[2]);
  if (!version) {
    std::fprintf(stderr, "%s\n", version.error().c_str());
    return 2;
  }
  qev::updater::UpdaterTransport transport;
  if (argc == 4) transport.download_folder = argv[3];
  auto updater = qev::updater::UpdaterBuilder("qev", *version, std::move(*config)).transport(transport).build();
  if (!updater) return fail(updater.error());

  boost::asio::io_context io;
  int code = 1;
  boost::asio::co_spawn(io, run(std::move(*updater)), [&](std::exception_ptr e, int c) {
    if (!e) code = c;
  });
  io.run();
  return code;
}
