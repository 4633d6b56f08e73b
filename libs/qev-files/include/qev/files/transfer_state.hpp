#pragma once
// States of one file transfer, shared by the sending and receiving halves.
#include <cstdint>
#include <string>

#include "qev/files/error.hpp"
#include "qev/proto/ctl.hpp"

namespace qev::files {

using proto::CancelBy;
using proto::CancelReason;
using proto::DeclineReason;

enum class FailureKind : std::uint8_t {
  EmptyFrame, FrameTooLarge, OutOfOrder, Overflow, SizeMismatch, VerifyFailed,
  Io, Unreadable, PeerInvalid, BadName, Stalled, Unexpected,
};

struct TransferFailure {
  FailureKind kind = FailureKind::Io;
  std::uint32_t got = 0;          // OutOfOrder
  std::uint64_t received = 0;     // SizeMismatch
  std::uint64_t expected = 0;     // OutOfOrder, SizeMismatch
  bool digest = false;            // VerifyFailed
  tavro::support::IoErrorKind io = tavro::support::IoErrorKind::Other;  // Io
  NameError name = NameError::Traversal;                               // BadName
  bool operator==(const TransferFailure&) const = default;
};

enum class StateKind : std::uint8_t {
  Offered, Accepted, Transferring, Done, Declined, Cancelled, Expired, Failed, PeerLeft,
};

struct TransferState {
  StateKind kind = StateKind::Offered;
  DeclineReason decline = DeclineReason::User;  // Declined
  CancelBy by = CancelBy::Sender;               // Cancelled
  TransferFailure failure{};                    // Failed
  bool operator==(const TransferState&) const = default;

  bool open() const { return kind <= StateKind::Transferring; }
  bool running() const { return kind == StateKind::Accepted || kind == StateKind::Transferring; }
  bool final() const { return !open(); }
};

// The word the application shows for a state.
std::string_view state_word(const TransferState& s);

// A control message and the participant that must get it.
struct PeerMessage {
  std::string peer;
  proto::CtlMessage message;
  bool operator==(const PeerMessage&) const = default;
};

inline constexpr std::uint64_t kOfferTimeoutNs = 60'000'000'000ULL;
inline constexpr std::uint64_t kStallTimeoutNs = 30'000'000'000ULL;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace qev::files
