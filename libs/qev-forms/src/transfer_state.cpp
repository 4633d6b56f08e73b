#include "qev/forms/transfer_state.hpp"

#include "qev/forms/write.hpp"

namespace qev::forms {

std::string to_json(TransferState state) {
  return name_json(state);
}

}  // namespace qev::forms
