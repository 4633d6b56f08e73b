// The contact chat's page commands: each checks its arguments and hands one
// request to the contact chat service.
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contact_chat/keys.hpp"
#include "qev/app/contacts/commands.hpp"

namespace qev::app::contacts {

namespace cc = contact_chat;
using tavro::support::Err;

// Binds the chat page's commands to the dispatch. Commands that act on one conversation's messages
// share a path: the key is read and validated, a request is built and cc::ask delivers it. File
// commands go to offer_contact_files or pick_contact_files instead. Unusable arguments are
// answered at once with fail; run_command then takes over the call, reply included. The handlers
// keep a reference to `app`, which has to outlive the dispatch.
void bind_contact_chat_commands(surface::App& app, commands::Dispatch& dispatch) {
  // `make` returns a function instead of a finished request, because the reply sender the request
  // must carry is only handed in later. It runs before the call is moved away, so it can still
  // read further arguments.
  auto with_key = [&app, &dispatch](std::string_view name, auto make) {
    dispatch.bind(std::string(name), [&app, make](commands::Call call) {
      auto key = commands::arg<std::string>(call, "key");
      if (!key) return call.reply.fail(key.error());
      if (auto valid = cc::validate_conversation_key(key.value()); !valid)
        return call.reply.fail(valid.error());
      auto request = make(call, std::move(key).value());
      if (!request) return call.reply.fail(request.error());
      // The call is moved here, so nothing after this line may use it or reply through it.
      calls::run_command(app, std::move(call), [&app, r = std::move(request).value()]() mutable {
        return cc::ask(app, std::move(r));
      });
    });
  };
  using MakeRequest = std::function<cc::Request(async::ReplySender<cc::Answer>)>;
  using Make = tavro::support::Result<MakeRequest, std::string>;
  with_key("open_contact_chat", [](commands::Call&, std::string key) -> Make {
    return MakeRequest([key](async::ReplySender<cc::Answer> r) {
      return cc::req::Open{key, std::move(r)};
    });
  });
  with_key("mark_contact_chat_read", [](commands::Call&, std::string key) -> Make {
    return MakeRequest([key](async::ReplySender<cc::Answer> r) {
      return cc::req::MarkRead{key, std::move(r)};
    });
  });
  // The key is checked before the text.
  with_key("send_contact_chat", [](commands::Call& call, std::string key) -> Make {
    // What goes on is the text returned by validate_chat_message, not the raw argument.
    auto text = commands::arg<std::string>(call, "text");
    if (!text) return Err(text.error());
    auto trimmed = cc::validate_chat_message(text.value());
    if (!trimmed) return Err(trimmed.error());
    return MakeRequest([key, t = std::move(trimmed).value()](async::ReplySender<cc::Answer> r) {
      return cc::req::Send{key, t, std::move(r)};
    });
  });
  with_key("save_contact_chat", [](commands::Call&, std::string key) -> Make {
    return MakeRequest([key](async::ReplySender<cc::Answer> r) {
      return cc::req::SaveContact{key, std::move(r)};
    });
  });
  // A dropped file for the conversation's session: the drop is used up by
  // this offer, whatever the service answers.
  dispatch.bind("offer_contact_file", [&app](commands::Call call) {
    auto key = commands::arg<std::string>(call, "key");
    if (!key) return call.reply.fail(key.error());
    auto path = commands::arg<std::string>(call, "path");
    if (!path) return call.reply.fail(path.error());
    if (auto valid = cc::validate_conversation_key(key.value()); !valid)
      return call.reply.fail(valid.error());
    const std::vector<std::string> paths{path.value()};
    if (auto valid = calls::validate_send_paths(paths); !valid)
      return call.reply.fail(valid.error());
    // The drop is looked up last, so a bad key or path is refused without touching it.
    auto drops = app.managed().get<calls::DropAllowlist>();
    if (!drops || !drops->check(paths, std::chrono::steady_clock::now()))
      return call.reply.fail(std::string(calls::kNotDroppedText));
    calls::run_command(app, std::move(call), [&app, k = std::move(key).value(), paths]() {
      return offer_contact_files(app, k, paths);
    });
  });
  dispatch.bind("pick_contact_files", [&app](commands::Call call) {
    auto key = commands::arg<std::string>(call, "key");
    if (!key) return call.reply.fail(key.error());
    auto directory = commands::arg<bool>(call, "directory");
    if (!directory) return call.reply.fail(directory.error());
    // The key is not validated at this point; pick_contact_files does that before it opens the
    // dialog.
    calls::run_command(app, std::move(call),
                       [&app, k = std::move(key).value(), d = directory.value()]() {
                         return pick_contact_files(app, k, d);
                       });
  });
  // Closing means opening nothing: open_chat gets nullopt in place of a key, so the command reads
  // no arguments.
  dispatch.bind("close_contact_chat", [&app](commands::Call call) {
    calls::run_command(app, std::move(call), [&app] { return cc::open_chat(app, std::nullopt); });
  });
}

}  // namespace qev::app::contacts
