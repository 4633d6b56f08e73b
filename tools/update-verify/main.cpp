// qev-update-verify <package> <public key> <signature> <version> [--no-require-version]
// The key and signature are the Base64 texts the configuration and the release
// manifest carry. Prints "ok" (exit 0) or the updater's error text (exit 1).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qev/updater/signature.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "--no-require-version")) {
    std::fprintf(stderr, "usage: qev-update-verify <package> <pubkey-base64> <signature-base64> <version> "
                         "[--no-require-version]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<std::uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = qev::updater::verify_update_signature(package, argv[3], argv[2], argv[4], argc == 5);
  if (r.ok()) {
    std::puts("ok");
    return 0;
  }
  std::puts(qev::updater::text(r.error()).c_str());
  return 1;
}
