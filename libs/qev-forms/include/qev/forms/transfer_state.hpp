#pragma once
// The states of a file transfer as the snapshot writes them; the number of a
// value is its place in the declaration.
#include <cstdint>
#include <string>

#include "qev/forms/arg_enums.hpp"

namespace qev::forms {

enum class TransferState : std::uint8_t {
  Offered,
  Accepted,
  Transferring,
  Done,
  Declined,
  Cancelled,
  Expired,
  Stalled,
  Failed,
};
QEV_FORMS_ENUM(TransferState, 9, "offered", "accepted", "transferring", "done", "declined",
               "cancelled", "expired", "stalled", "failed");

// The name as a JSON string, with nothing around it.
std::string to_json(TransferState state);

}  // namespace qev::forms
