// The contact chat service's clients.
#include "qev/app/contact_chat/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qev::app::contact_chat {

namespace {

std::shared_ptr<ContactChatsHandle> handle_of(surface::App& app) {
  return app.managed().get<ContactChatsHandle>();
}

boost::asio::awaitable<void> until_done(surface::App& app,
                                        std::function<Request(async::ReplySender<bool>)> make) {
  auto handle = handle_of(app);
  if (!handle) co_return;
  auto [tx, shot] = async::make_reply<bool>();
  if (!handle->push(make(std::move(tx)))) co_return;
  (void)co_await shot->wait();
}

}  // namespace

boost::asio::awaitable<Answer> ask(surface::App& app,
                                   std::function<Request(async::ReplySender<Answer>)> make) {
  auto handle = handle_of(app);
  if (!handle) co_return tavro::support::err(std::string(kNotReady));
  auto [tx, shot] = async::make_reply<Answer>();
  if (!handle->push(make(std::move(tx)))) co_return tavro::support::err(std::string(kNotReady));
  auto answer = co_await shot->wait();
  if (!answer) co_return tavro::support::err(std::string(kNotReady));
  co_return std::move(*answer);
}

boost::asio::awaitable<Answer> open_chat(surface::App& app, std::optional<std::string> key) {
  co_return co_await ask(app, [&](async::ReplySender<Answer> r) {
    return req::Open{std::move(key), std::move(r)};
  });
}

boost::asio::awaitable<tavro::support::Result<std::uint64_t, std::string>> file_context(
    surface::App& app, std::string key) {
  using Context = tavro::support::Result<std::uint64_t, std::string>;
  auto handle = handle_of(app);
  if (!handle) co_return tavro::support::err(std::string(kNotReady));
  auto [tx, shot] = async::make_reply<Context>();
  if (!handle->push(req::FileContext{std::move(key), std::move(tx)}))
    co_return tavro::support::err(std::string(kNotReady));
  auto answer = co_await shot->wait();
  if (!answer) co_return tavro::support::err(std::string(kNotReady));
  co_return std::move(*answer);
}

boost::asio::awaitable<void> close_for_call(surface::App& app, std::optional<std::string> key) {
  co_await until_done(app, [&](async::ReplySender<bool> r) {
    return req::CloseForCall{std::move(key), std::move(r)};
  });
}

void load_all(surface::App& app) {
  if (auto handle = handle_of(app)) handle->push(req::LoadAll{});
}

boost::asio::awaitable<void> contact_removed(surface::App& app, std::string id) {
  co_await until_done(app, [&](async::ReplySender<bool> r) {
    return req::ContactRemoved{std::move(id), std::move(r)};
  });
}

void door_presence(surface::App& app, std::set<std::string> entries) {
  if (auto handle = handle_of(app)) handle->push(req::DoorPresence{std::move(entries)});
}

std::map<std::string, std::uint32_t> contact_chat_unread_counts(surface::App& app) {
  auto handle = handle_of(app);
  return handle ? handle->unread()->get() : std::map<std::string, std::uint32_t>{};
}

void sync_contact_statuses(surface::App& app, const state::AppSnapshot& s) {
  auto handle = handle_of(app);
  if (!handle) return;
  std::vector<std::pair<std::string, std::uint8_t>> statuses;
  for (const auto& item : s.contacts.items)
    statuses.emplace_back(item.id, item.status ? static_cast<std::uint8_t>(*item.status) : 255);
  if (handle->statuses_changed(std::move(statuses))) handle->push(req::ContactsChanged{});
}

void spawn_contact_chats(
    surface::App& app, ServiceDeps deps,
    std::function<void(const std::shared_ptr<ContactChatsHandle>&)> before_start) {
  auto made = make_contact_chats(std::move(deps));
  app.managed().manage(made.handle);
  if (before_start) before_start(made.handle);
  boost::asio::co_spawn(app.runtime().executor(),
                        ContactChats::run(std::move(made.service), std::move(made.requests)),
                        boost::asio::detached);
}

}  // namespace qev::app::contact_chat
