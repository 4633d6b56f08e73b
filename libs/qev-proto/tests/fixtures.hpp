/*
 * Supplies constants that pass the outbound envelope checks, and turns results into comparable
 * text.
 */
#pragma once
// Well-formed values for building wire records in tests.
#include <string>

#include "qev/proto/envelope.hpp"

namespace qev::proto::test {

inline const std::string kAlice = "0123456789abcdef0123456789abcdef";
inline const std::string kBob = "fedcba9876543210fedcba9876543210";
inline const std::string kRoom = "ABCDEFGH2345";
inline const std::string kSealed = "s1:" + std::string(38, 'A');  // 28 bytes
inline const std::string kPubkey(43, 'A');
// 86 characters and two padding signs encode 64 bytes.
inline const std::string kSig = std::string(86, 'A') + "==";
inline const std::string kKey32(43, 'A');

inline Participant alice() { return Participant{kAlice, kSealed, false, true, std::nullopt, std::nullopt}; }

// Works for result types with ok() and error(); success becomes "<ok>", so tables can compare both
// outcomes as strings.
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : text(r.error());
}

}  // namespace qev::proto::test
