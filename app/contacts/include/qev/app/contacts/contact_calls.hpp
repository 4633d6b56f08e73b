#pragma once
// A call into the personal room of a saved contact.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/contacts/service.hpp"

namespace qev::app::contacts {

inline constexpr std::string_view kContactUnreadable = "Der Kontakt konnte nicht gelesen werden.";

// The id in any UUID form; the call waits for the contact's identity.
boost::asio::awaitable<Outcome> join_contact(surface::App& app, std::string id);

}  // namespace qev::app::contacts
