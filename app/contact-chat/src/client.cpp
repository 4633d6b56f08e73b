// The contact chat service's clients.
#include "qev/app/contact_chat/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/contact_chat/keys.hpp"

namespace qev::app::contact_chat {

namespace {

// Requests and reads in this file look the handle up here, and their callers test it for null
// before use.
std::shared_ptr<ContactChatsHandle> handle_of(surface::App& app) {
  return app.managed().get<ContactChatsHandle>();
}

// One request and its reply; nothing without the service or its answer.
template <class T>
boost::asio::awaitable<std::optional<T>> exchange(
    surface::App& app, const std::function<Request(async::ReplySender<T>)>& make) {
  // The local shared pointer keeps the handle alive while the coroutine is suspended in the wait
  // below. make is held by reference, so a caller has to await the exchange in the same expression
  // that builds the function.
  auto handle = handle_of(app);
  if (!handle) co_return std::nullopt;
  auto [tx, shot] = async::make_reply<T>();
  // A refused push ends here, because waiting for a reply to a request that was not taken would be
  // pointless. The caller gets the same nullopt as without a handle and cannot tell the two apart.
  if (!handle->push(make(std::move(tx)))) co_return std::nullopt;
  co_return co_await shot->wait();
}

// Waits for the reply but drops its value, so true, false and a missing service all look the same
// to the caller: the wait is over.
boost::asio::awaitable<void> until_done(surface::App& app,
                                        std::function<Request(async::ReplySender<bool>)> make) {
  (void)co_await exchange<bool>(app, make);
}

}  // namespace

boost::asio::awaitable<Answer> ask(surface::App& app,
                                   std::function<Request(async::ReplySender<Answer>)> make) {
  // make was taken by value and lives in this coroutine's frame, which is what lets exchange refer
  // to it across the suspension.
  auto answer = co_await exchange<Answer>(app, make);
  if (!answer) co_return tavro::support::err(std::string(kNotReady));
  co_return std::move(*answer);
}

// The lambda captures key by reference and moves it into the request. That holds because the
// parameter stays in the suspended frame, and because the lambda is called once; a second call
// would send a moved-from key.
boost::asio::awaitable<Answer> open_chat(surface::App& app, std::optional<std::string> key) {
  co_return co_await ask(app, [&](async::ReplySender<Answer> r) {
    return req::Open{std::move(key), std::move(r)};
  });
}

// The reply type differs from Answer, so this goes to exchange directly and repeats the step from
// no reply to kNotReady that ask does for the others.
boost::asio::awaitable<req::FileContextAnswer> file_context(surface::App& app, std::string key) {
  auto answer = co_await exchange<req::FileContextAnswer>(app, [&](auto r) {
    return req::FileContext{std::move(key), std::move(r)};
  });
  if (!answer) co_return tavro::support::err(std::string(kNotReady));
  co_return std::move(*answer);
}

boost::asio::awaitable<Answer> offer_prepared_files(surface::App& app, std::string key,
                                                    std::vector<engine::files_cmd::Offer> offers,
                                                    std::uint64_t session) {
  co_return co_await ask(app, [&](async::ReplySender<Answer> r) {
    return req::OfferFiles{std::move(key), std::move(offers), session, std::move(r)};
  });
}

boost::asio::awaitable<Answer> queue_file(surface::App& app, std::string key, std::string path) {
  // An invalid key is answered with the validator's own error and no request is pushed.
  if (auto valid = validate_conversation_key(key); !valid)
    co_return tavro::support::err(valid.error());
  co_return co_await ask(app, [&](async::ReplySender<Answer> r) {
    return req::QueueFile{std::move(key), std::move(path), std::move(r)};
  });
}

boost::asio::awaitable<bool> is_file_offered(surface::App& app, std::string key, std::string path) {
  auto answer = co_await exchange<bool>(app, [&](auto r) {
    return req::IsFileOffered{std::move(key), std::move(path), std::move(r)};
  });
  // False also stands for no reply, so it does not prove that the file was not offered.
  co_return answer.value_or(false);
}

boost::asio::awaitable<bool> is_file_sent(surface::App& app, std::string key, std::string path) {
  auto answer = co_await exchange<bool>(app, [&](auto r) {
    return req::IsFileSent{std::move(key), std::move(path), std::move(r)};
  });
  co_return answer.value_or(false);
}

boost::asio::awaitable<bool> transfer_command(surface::App& app,
                                              engine::FilesRequest::Value command) {
  auto answer = co_await exchange<bool>(app, [&](auto r) {
    return req::TransferCommand{std::move(command), std::move(r)};
  });
  // A false from the service and a missing reply are merged here; the caller learns just that the
  // command was not confirmed.
  co_return answer.value_or(false);
}

boost::asio::awaitable<tavro::support::Result<std::optional<req::FoundTransfer>, std::string>>
find_received_file(surface::App& app, proto::Uuid tid) {
  // Without the service no contact chat holds a file.
  if (!handle_of(app)) co_return std::optional<req::FoundTransfer>{};
  // The result is an optional within an optional. The outer one is empty when no reply came, which
  // becomes kNotReady; the inner one is empty when the service answered that it has no such
  // transfer, which is a successful result.
  auto answer = co_await exchange<std::optional<req::FoundTransfer>>(app, [&](auto r) {
    return req::FindTransfer{tid, std::move(r)};
  });
  if (!answer) co_return tavro::support::err(std::string(kNotReady));
  co_return std::move(*answer);
}

// Returns after the service has replied or cannot reply, so a caller that awaits it can order its
// next step behind the closing.
boost::asio::awaitable<void> close_for_call(surface::App& app, std::optional<std::string> key) {
  co_await until_done(app, [&](async::ReplySender<bool> r) {
    return req::CloseForCall{std::move(key), std::move(r)};
  });
}

boost::asio::awaitable<void> wind_down(surface::App& app) {
  co_await until_done(app, [](async::ReplySender<bool> r) { return req::WindDown{std::move(r)}; });
}

void load_all(surface::App& app) {
  // No reply sender goes along and the push result is ignored: the call returns at once, and
  // without a service it does nothing.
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

// Reads the counts straight from the handle instead of sending a request, so plain code outside a
// coroutine can call it. Without the service the map is empty.
std::map<std::string, std::uint32_t> contact_chat_unread_counts(surface::App& app) {
  auto handle = handle_of(app);
  return handle ? handle->unread()->get() : std::map<std::string, std::uint32_t>{};
}

// Condenses the snapshot to pairs of contact id and status, with 255 for a contact that has none,
// and leaves it to the handle to say whether that list is a change.
void sync_contact_statuses(surface::App& app, const state::AppSnapshot& s) {
  auto handle = handle_of(app);
  if (!handle) return;
  std::vector<std::pair<std::string, std::uint8_t>> statuses;
  for (const auto& item : s.contacts.items)
    statuses.emplace_back(item.id, item.status ? static_cast<std::uint8_t>(*item.status) : 255);
  // The request carries no data and is pushed just when the handle reports a change, so repeated
  // snapshots with the same statuses do not wake the service.
  if (handle->statuses_changed(std::move(statuses))) handle->push(req::ContactsChanged{});
}

// The order matters: the handle is registered first, then before_start may use it, and the service
// coroutine is spawned last. The service and its request queue are moved into that coroutine, so
// afterwards it is reached through the handle.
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
