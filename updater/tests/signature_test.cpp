/*
 * Signs a small package with real minisign keys and checks that verify_update_signature accepts
 * it, or refuses it with the right error kind. Verification takes the package bytes, the signature
 * file and key file in Base64, the announced version and a flag that makes a signed version
 * mandatory. The key pairs are made once for the suite and shared by its tests. The rule that ties
 * the trusted comment to the announced version is also tested alone through check_signed_version,
 * without keys.
 */
#include <gtest/gtest.h>

#include "minisign_fixture.hpp"
#include "qev/updater/signature.hpp"

namespace qev::updater {
namespace {

using testing::MinisignKeys;
using K = UpdaterErrorKind;

// The span does not own its bytes, so pass a string that outlives the call, not one kept only as a
// span from a temporary.
std::span<const std::uint8_t> bytes(const std::string& s) { return tavro::support::as_bytes(s); }

class UpdateSignature : public ::testing::Test {
 protected:
  // Making a key pair runs the external program, hence once per suite. The two names must differ,
  // because the MinisignKeys constructor empties the directory derived from its name.
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys("main");
    other_ = new MinisignKeys("other");
  }
  // Deleting the keys also removes their temporary directories.
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static MinisignKeys* keys_;
  static MinisignKeys* other_;
  static constexpr char kPackage[] = "deb package\0\x01\xff bytes";
  // The length is passed explicitly because the package holds a NUL byte, at which a plain C
  // string conversion would stop; the - 1 leaves out the literal's terminator.
  const std::string package_ = std::string(kPackage, sizeof kPackage - 1);
};
MinisignKeys* UpdateSignature::keys_ = nullptr;
MinisignKeys* UpdateSignature::other_ = nullptr;

TEST_F(UpdateSignature, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    auto sig = keys_->sign(package_, "timestamp:1700000000\tfile:qev.deb\tversion:1.4.0", legacy);
    auto r = verify_update_signature(bytes(package_), sig, keys_->pubkey_base64(), "1.4.0", true);
    EXPECT_TRUE(r.ok()) << legacy << ": " << text(r.error());
    // The tampered package fails in both modes.
    std::string tampered = package_;
    // Flips one bit and keeps the length: the space after "deb" becomes an exclamation mark.
    tampered[3] ^= 1;
    auto bad = verify_update_signature(bytes(tampered), sig, keys_->pubkey_base64(), "1.4.0", true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, K::Signature);
  }
}

// The global signature covers the trusted comment, so a carriage return left at its end would make
// verification fail; line endings have to be removed first.
TEST_F(UpdateSignature, CrLfLinesVerifyLikeLf) {
  auto file = MinisignKeys::unbase64(keys_->sign(package_, "version:1.4.0"));
  std::string crlf;
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto r = verify_update_signature(bytes(package_), MinisignKeys::base64(crlf), keys_->pubkey_base64(), "1.4.0", true);
  EXPECT_TRUE(r.ok()) << text(r.error());
}

TEST_F(UpdateSignature, RefusedSignatures) {
  const auto key = keys_->pubkey_base64();
  const auto sig = keys_->sign(package_, "timestamp:1700000000\tversion:1.4.0");
  // The trusted comment changed by one character: the global signature fails.
  auto file = MinisignKeys::unbase64(sig);
  auto at = file.find("version:1.4.0");
  // Offset 12 is the last digit of "version:1.4.0", which becomes 1.4.1. The expected kind is
  // Signature, not SignedVersionMismatch, so the signature must be checked before the version
  // rule.
  file[at + 12] = '1';
  auto changed_comment = MinisignKeys::base64(file);
  std::string key_with_break = key.substr(0, 20) + "\n" + key.substr(20);

  struct Case {
    const char* name;
    std::string signature, pubkey;
    K kind;
  } cases[] = {
      {"other key", other_->sign(package_, "version:1.4.0"), key, K::Signature},
      {"key of other signer", sig, other_->pubkey_base64(), K::Signature},
      {"trusted comment changed", changed_comment, key, K::Signature},
      {"line break in key", sig, key_with_break, K::Base64},
      {"bad base64 signature", sig.substr(0, sig.size() - 1), key, K::Base64},
      {"signature not UTF-8", MinisignKeys::base64("\xff\xfe"), key, K::SignatureNotText},
      {"truncated signature file", MinisignKeys::base64(file.substr(0, file.find("trusted"))), key, K::Signature},
      {"key file without key line", MinisignKeys::base64("untrusted comment: x\n"), "", K::Base64},
  };
  for (auto& c : cases) {
    // A row without a key gets a key file holding just a comment line. That is valid Base64 with
    // no key in it, so the branch below expects Signature.
    auto pub = c.pubkey.empty() ? MinisignKeys::base64("untrusted comment: x\n") : c.pubkey;
    auto r = verify_update_signature(bytes(package_), c.signature, pub, "1.4.0", true);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.pubkey.empty()) {
      EXPECT_EQ(r.error().kind, K::Signature) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << text(r.error());
    }
  }
  auto not_text = base64_to_text(MinisignKeys::base64("\xff"));
  ASSERT_FALSE(not_text.ok());
  // The message quotes the Base64 input, and the single byte 0xff encodes as /w==. Calling rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(text(not_text.error()).rfind("The signature /w== could not be decoded", 0), 0u);
}

TEST_F(UpdateSignature, SignedVersionRuleOnRealSignatures) {
  const auto key = keys_->pubkey_base64();
  auto missing = verify_update_signature(bytes(package_), keys_->sign(package_, "timestamp:1700000000"), key,
                                         "1.4.0", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, K::SignedVersionMissing);
  // The flag governs only a missing version. With it off, a comment without one passes, yet the
  // next case shows that a differing version is refused all the same.
  EXPECT_TRUE(verify_update_signature(bytes(package_), keys_->sign(package_, "timestamp:1700000000"), key, "1.4.0",
                                      false).ok());
  auto other = verify_update_signature(bytes(package_), keys_->sign(package_, "version:2.0.0"), key, "1.9.0", false);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(text(other.error()),
            "The update was signed for version 2.0.0 but the update endpoint announced version 1.9.0. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

// Entries are separated by tabs, the key is case-sensitive and the first `version:` wins.
// Lowercase v prefixes are ignored, but a space, a capital V or different build metadata is a
// mismatch. An empty value counts as a mismatch, not as missing. The value need not be a semantic
// version: "nightly" matches "nightly".
TEST(SignedVersion, TrustedCommentTable) {
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    bool ok;
    const char* signed_value;  // the mismatch error's first version
  } cases[] = {
      {"timestamp:1700000000\tversion:1.4.0", "1.4.0", true, true, ""},
      {"timestamp:1700000000\tversion:v1.4.0", "1.4.0", true, true, ""},
      {"version:vv1.4.0", "1.4.0", true, true, ""},
      {"timestamp:1700000000\tversion:1.4.1", "1.4.0", true, false, "1.4.1"},
      {"timestamp:1700000000\tversion:1.4.1", "1.4.0", false, false, "1.4.1"},
      {"timestamp:1700000000", "1.4.0", false, true, ""},
      {"version:1.4.0\tversion:9.9.9", "1.4.0", true, true, ""},
      {"Version:1.4.0", "1.4.0", false, true, ""},
      {"version: 1.4.0", "1.4.0", true, false, " 1.4.0"},
      {"version:1.4.0", "1.4.0+7", true, false, "1.4.0"},
      {"version:1.4.0+2", "1.4.0+3", true, false, "1.4.0+2"},
      {"version:1.4.0-rc.1", "1.4.0-rc.1", true, true, ""},
      {"version:", "1.4.0", true, false, ""},
      {"version:nightly", "nightly", true, true, ""},
      {"version:V1.4.0", "1.4.0", true, false, "V1.4.0"},
  };
  for (const auto& c : cases) {
    auto r = check_signed_version(c.comment, c.announced, c.require);
    EXPECT_EQ(r.ok(), c.ok) << c.comment;
    // EXPECT_EQ above does not stop the loop, so the error is read only when there really is one.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().kind, K::SignedVersionMismatch) << c.comment;
      // The signed value is reported as written, so "version: 1.4.0" keeps its leading space.
      EXPECT_EQ(r.error().detail, c.signed_value) << c.comment;
      EXPECT_EQ(r.error().announced, c.announced) << c.comment;
    }
  }
  auto missing = check_signed_version("timestamp:1700000000", "1.4.0", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, K::SignedVersionMissing);
}

}  // namespace
}  // namespace qev::updater
