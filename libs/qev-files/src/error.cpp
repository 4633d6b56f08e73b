/*
 * Turns error values and transfer states into fixed English wording. The switches have no default
 * branch, so compilers can warn about an enumerator without a text, and the return after each one
 * catches values outside the enum.
 */
#include "qev/files/error.hpp"

namespace qev::files {

std::string text(NameError e) {
  switch (e) {
    case NameError::Traversal: return "the name climbs out of its folder";
    case NameError::Absolute: return "the name is an absolute path";
  }
  return "unknown name error";
}

std::string FilesError::text() const {
  switch (kind) {
    // The only case that adds detail, the text of the underlying i/o error.
    case FilesErrorKind::Io: return "i/o: " + io.text();
    case FilesErrorKind::NoFreeName: return "no free name in the receive folder";
    case FilesErrorKind::Mismatch:
      return mismatch == MismatchOf::Size ? "size differs from the offer"
                                          : "digest differs from the offer";
    case FilesErrorKind::Overflow: return "more bytes than the offer announced";
    case FilesErrorKind::LimitExceeded: return "the content exceeds the limits";
    case FilesErrorKind::NotOfferable: return "this item cannot be offered";
    case FilesErrorKind::SourceChanged: return "the source changed while it was read";
  }
  return "unknown files error";
}

}  // namespace qev::files

#include "qev/files/transfer_state.hpp"

namespace qev::files {

// Returns views of string literals, so the result outlives `s`.
std::string_view state_word(const TransferState& s) {
  switch (s.kind) {
    case StateKind::Offered: return "offered";
    case StateKind::Accepted: return "accepted";
    case StateKind::Transferring: return "transferring";
    case StateKind::Done: return "done";
    case StateKind::Declined: return "declined";
    case StateKind::Cancelled: return "cancelled";
    case StateKind::Expired: return "expired";
    // A stall is stored as a failure but gets a word of its own.
    case StateKind::Failed: return s.failure.kind == FailureKind::Stalled ? "stalled" : "failed";
    // A peer that left has its own state, yet reads as a plain failure.
    case StateKind::PeerLeft: return "failed";
  }
  return "failed";
}

}  // namespace qev::files
