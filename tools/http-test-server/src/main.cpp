// qev-http-test-server <folder>: serves the files of one folder over plain
// HTTP on 127.0.0.1 (a free port, printed) until the input ends.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "qev/http_test_server/server.hpp"
#include "tavro/support/atomic_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qev-http-test-server <folder>\n");
    return 2;
  }
  auto server = qev::http_test_server::HttpTestServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::filesystem::path root(argv[1]);
  std::error_code ec;
  // Each file is read once, here, so later changes to the folder are not served. A folder that
  // can't be opened gives an empty walk and a server without routes.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = tavro::support::read_file(entry.path(), 1u << 30);
    if (!bytes) continue;
    // For root "www", the file www/a/b.txt is served as "/a/b.txt".
    const std::string path = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    (*server)->route(path, qev::http_test_server::Route::text(200, std::move(*bytes)));
  }
  std::printf("%s\n", (*server)->url("/").c_str());
  // Output to a pipe is buffered, so without the flush a waiting parent process would not see the
  // URL.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
