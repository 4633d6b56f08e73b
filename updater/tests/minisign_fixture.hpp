#pragma once
// Keys and signatures made at test time with the minisign program; no key is
// kept in the source tree.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tavro/support/encoding.hpp"

namespace qev::updater::testing {

class MinisignKeys {
 public:
  explicit MinisignKeys(const std::string& name) : dir_(std::filesystem::temp_directory_path() / ("minisign-" + name)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    run("-G -W -p " + q(pub()) + " -s " + q(sec()));
  }
  ~MinisignKeys() { std::filesystem::remove_all(dir_); }

  // The configuration's form of the key: the whole key file in Base64.
  std::string pubkey_base64() const { return base64(read(pub())); }

  // Signs `content` and answers the signature file in Base64.
  std::string sign(const std::string& content, const std::string& trusted_comment, bool legacy = false) const {
    auto file = dir_ / "package";
    std::ofstream(file, std::ios::binary) << content;
    auto sig = dir_ / "package.minisig";
    std::filesystem::remove(sig);
    run(std::string("-S ") + (legacy ? "-l " : "") + "-s " + q(sec()) + " -m " + q(file) + " -x " + q(sig) +
        " -t " + q(trusted_comment));
    return base64(read(sig));
  }

  static std::string base64(const std::string& text) { return tavro::support::base64_encode(tavro::support::as_bytes(text)); }
  static std::string unbase64(const std::string& b64) {
    auto bytes = tavro::support::base64_decode(b64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  // Single quotes around a path or comment; the tests' own values hold none.
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static std::string q(const std::string& s) { return "'" + s + "'"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void run(const std::string& args) const {
    std::string cmd = std::string(QEV_MINISIGN) + " " + args + " >/dev/null 2>&1 </dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign failed: " + cmd);
  }

  std::filesystem::path dir_;
};

}  // namespace qev::updater::testing
