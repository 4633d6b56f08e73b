// Delivery of a meeting package through the contact chat: the saved contacts
// from the secret store, and the chat service's file queue and its record
// of files sent per conversation. A recipient is served once the file
// arrived: an offer the contact never took is made again.
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contacts/record.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::recording {

namespace {
constexpr std::string_view kContactsOnly = "Dateien gehen nur an gespeicherte Kontakte.";
}

DeliveryPorts contact_chat_delivery() {
  DeliveryPorts p;
  p.contacts = [](surface::App& app) -> std::optional<std::vector<DeliveryContact>> {
    auto secrets = app.managed().get<secret_store::Secrets>();
    if (!secrets) return std::nullopt;
    auto list = contacts::ContactsRecord(*secrets).load();
    if (!list) return std::nullopt;
    std::vector<DeliveryContact> out;
    for (const auto& c : *list)
      out.push_back(
          {c.id, c.identity ? std::optional<std::string>(c.identity->str()) : std::nullopt});
    return out;
  };
  p.file_sent = [](surface::App& app, std::string key,
                   std::string path) -> boost::asio::awaitable<bool> {
    co_return co_await contact_chat::is_file_sent(app, std::move(key), std::move(path));
  };
  p.offer_file = [](surface::App& app, std::string key,
                    std::string path) -> boost::asio::awaitable<Offered> {
    // A door visitor's key is a conversation too, but no recipient.
    if (!proto::Uuid::parse(key)) co_return tavro::support::err(std::string(kContactsOnly));
    co_return co_await contact_chat::queue_file(app, std::move(key), std::move(path));
  };
  return p;
}

}  // namespace qev::app::recording
