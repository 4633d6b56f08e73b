// The check tool against a configuration file and a loopback server.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "minisign_fixture.hpp"
#include "qev/http_test_server/server.hpp"

namespace qev::updater {
namespace {

using http_test_server::HttpTestServer;
using http_test_server::Route;

// Merges stderr into the result, so error messages can be compared like normal output. args passes
// through the shell, where a path with spaces would fall apart. The exit status is not looked at,
// and a failed start gives an empty string.
std::string run_tool(const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(QEV_UPDATE_CHECK_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(UpdateCheckTool, ChecksDownloadsAndVerifies) {
  testing::MinisignKeys keys("check-tool");
  auto server = HttpTestServer::start().value();
  const std::string package(123456, 'q');
  server->route("/pkg/qev-2.0.0.deb", Route::text(200, package));
  // The path is what the configured {{target}}-{{arch}} placeholders turn into. The signature's
  // comment names version 2.0.0, which requireSignedVersion makes necessary.
  server->route("/linux-x86_64/latest.json",
                Route::text(200, R"({"version":"2.0.0","url":")" + server->url("/pkg/qev-2.0.0.deb") +
                                     R"(","signature":")" + keys.sign(package, "version:2.0.0") + "\"}"));
  const auto dir = std::filesystem::temp_directory_path();
  const auto config = dir / "updater.json";
  // The stream is a temporary, destroyed at the end of the statement, so the file is complete
  // before the tool starts.
  std::ofstream(config) << R"({"endpoints":[")" << server->url("/{{target}}-{{arch}}/latest.json")
                        << R"("],"pubkey":")" << keys.pubkey_base64()
                        << R"(","requireSignedVersion":true,"dangerousInsecureTransportProtocol":true})";

  // The third argument makes the tool download and verify too; the 123456 bytes are the package's
  // length. Without it the tool only checks.
  EXPECT_EQ(run_tool(config.string() + " 1.9.0 " + dir.string()), "update 2.0.0 (running 1.9.0)\nverified 123456 bytes\n");
  EXPECT_EQ(run_tool(config.string() + " 2.0.0"), "no update\n");

  // Without the insecure switch the http endpoint is refused when read.
  std::ofstream(config) << R"({"endpoints":[")" << server->url("/latest.json") << R"("],"pubkey":"k"})";
  EXPECT_EQ(run_tool(config.string() + " 1.9.0"),
            "The configured updater endpoint must use a secure protocol like `https`.\n");
}

}  // namespace
}  // namespace qev::updater
