/*
 * Pins the exact wording that text() gives for updater errors, so that a changed message shows up
 * as a failed test. Errors are built through the factories of UpdaterError, then turned into text
 * and compared whole. The one exception is the undecodable signature message, of which only the
 * start and one later word are checked.
 */
#include <gtest/gtest.h>

#include "qev/updater/error.hpp"

namespace qev::updater {
namespace {

using K = UpdaterErrorKind;

TEST(UpdaterError, FixedAndComposedTexts) {
  struct Case {
    UpdaterError error;
    std::string text;
  } cases[] = {
      {UpdaterError::plain(K::NoEndpoints), "Updater does not have any endpoints set."},
      {UpdaterError::plain(K::NoValidRelease), "Could not fetch a valid release JSON from the remote"},
      {UpdaterError::plain(K::NoExtractPath), "Failed to determine updater package extract path."},
      {UpdaterError::plain(K::MissingInstaller), "binary for the current target not found in the archive"},
      {UpdaterError::plain(K::InvalidPackageFormat), "invalid updater binary format"},
      {UpdaterError::plain(K::InvalidHeaderValue), "failed to parse header value"},
      {UpdaterError::plain(K::InvalidHeaderName), "invalid HTTP header name"},
      {UpdaterError::plain(K::DateFormat), "Failed to format date"},
      {UpdaterError::plain(K::InsecureEndpoint),
       "The configured updater endpoint must use a secure protocol like `https`."},
      {UpdaterError::plain(K::SignedVersionMissing),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {UpdaterError::mismatch("2.0.0", "1.9.0"),
       "The update was signed for version 2.0.0 but the update endpoint announced version 1.9.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {UpdaterError::wrap(K::PlatformNotFound, "darwin-aarch64"),
       "the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {UpdaterError::no_fallback({"linux-x86_64-deb", "linux-x86_64"}),
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {UpdaterError::no_fallback({"a\"b\\c"}),
       "None of the fallback platforms `[\"a\\\"b\\\\c\"]` were found in the response `platforms` object"},
      {UpdaterError::wrap(K::Network, "Download request failed with status: 404 Not Found"),
       "`Download request failed with status: 404 Not Found`"},
      {UpdaterError::json("expected value", JsonPosition{3, 7}), "expected value at line 3 column 7"},
      {UpdaterError::json("the `url` field was not set on the updater response"),
       "the `url` field was not set on the updater response"},
      {UpdaterError::wrap(K::Io, "No such file or directory"), "No such file or directory"},
      {UpdaterError::wrap(K::Signature, "key id mismatch"), "key id mismatch"},
      {UpdaterError::wrap(K::Base64, "invalid base64"), "invalid base64"},
  };
  // EXPECT lets the loop go on, so one run shows all texts that differ.
  for (const auto& c : cases) EXPECT_EQ(text(c.error), c.text);
}

TEST(UpdaterError, SignatureNotTextNamesTheGivenText) {
  auto t = text(UpdaterError::wrap(K::SignatureNotText, "//79"));
  // rfind with start 0 can match only at the beginning, so 0 means that the message starts with
  // this text, the given signature included.
  EXPECT_EQ(t.rfind("The signature //79 could not be decoded, please check if it is a valid base64 string. ", 0), 0u);
  EXPECT_NE(t.find("`.sig`"), std::string::npos);
}

}  // namespace
}  // namespace qev::updater
