// qev-call-peer: the application's call side without a window, driven over
// standard input for the end-to-end tests. It sets up the engine bridge as
// the application does (settings store, secret store, call service) in the
// folders of its environment and answers one line per request:
//
//   join <code>        the call start for a room code: "ok" or "error <text>"
//   leave              the leave command's body: "ok"
//   snapshot           the snapshot document (one line of JSON)
//   audio <peer id>    audio packets received from that peer so far, or -1
//   command <name> <json arguments>
//                      a page's command through the application's dispatch:
//                      "ok", "ok <reply JSON>" or "error <text>"
//   clipboard          the CLIPBOARD selection as another client reads it
//                      (xclip), as a JSON string; only with a display
//   drop <path>        the path dropped onto a window (the drop allowlist): "ok"
//   find <tid>         find_transfer: "ok <path>" or "error <text>"
//   gofa               this machine takes meetings (what the check for Gofa reports): "ok"
//   quit               leaves and ends
//
// Its ICE agent gathers on 127.0.0.1 only; the signaling address comes from
// --signaling and is put into the snapshot's settings.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/calls/transfer_list.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contacts/commands.hpp"
#include "qev/app/contacts/module.hpp"
#include "qev/app/devices/device_call_audio.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/recording/consent_commands.hpp"
#include "qev/app/recording/meeting_recordings.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/app/surface/runtime.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/engine/start.hpp"
#include "qev/log/files.hpp"
#include "qev/rtc_native/factory.hpp"

namespace {

using namespace qev;

// Keeps a weak hold on every link, so that the statistics of a peer's connection can be read.
class Links final : public engine::PeerLinkStarter {
 public:
  explicit Links(std::shared_ptr<engine::PeerLinkStarter> inner) : inner_(std::move(inner)) {}
  engine::StartedLink start(std::shared_ptr<engine::SessionContext> context, std::string peer,
                            std::uint64_t incarnation,
                            signal::QueueSender<engine::PeerEvent> events) override {
    auto started = inner_->start(std::move(context), peer, incarnation, std::move(events));
    std::lock_guard lock(mu_);
    links_[peer] = started.link;
    return started;
  }
  std::shared_ptr<rtc::RtcPeer> connection(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = links_.find(peer);
    auto link = it == links_.end() ? nullptr : it->second.lock();
    return link ? link->connection() : nullptr;
  }

 private:
  std::shared_ptr<engine::PeerLinkStarter> inner_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<engine::PeerLink>> links_;
};

template <class T>
T wait(app::surface::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// The clipboard as a second X client sees it.
std::string read_clipboard() {
  std::string out;
  FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string signaling;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--signaling") signaling = argv[i + 1];
  (void)log::diag::init_logging({});

  static app::surface::Runtime runtime(4);
  static app::surface::App application(runtime, media::process_env());
  auto state = std::make_shared<app::state::AppState>(
      app::state::AppSnapshot::make(core::Settings{}, "0.0.0-harness", app::state::ShellInfo{}));
  application.managed().manage(state);
  auto module = app::contacts::with_contacts(
      app::engine_bridge::make_engine_bridge_module("dev.qev.harness"));
  // The module's snapshot hook keeps the door service in step, as in the application.
  auto registry = std::make_shared<app::surface::ModuleRegistry>();
  registry->modules.push_back(module);
  application.managed().manage(registry);
  module->register_state(application);
  if (auto set = module->setup(application); !set) {
    std::cout << "error " << one_line(set.error()) << std::endl;
    return 1;
  }
  application.events().emit_snapshot(state->update([&](app::state::AppSnapshot& s) {
    s.settings.signaling.url = signaling;
    s.settings.ice.stun.clear();
  }));

  auto calls = app::calls::Calls::get(application).value();
  auto links = std::make_shared<Links>(engine::session_link_starter(runtime.executor()));
  auto executor = runtime.executor();
  calls->deps().make_factory = [executor]() -> std::shared_ptr<rtc::RtcFactory> {
    return rtc::native::NativeRtcFactory::create_for_tests(executor, {{"127.0.0.1"}});
  };
  auto connector = engine::websocket_connector(executor);
  calls->deps().start_session = [executor, links, connector](
                                    engine::SessionConfig config,
                                    std::shared_ptr<rtc::RtcFactory> factory) {
    config.connector = connector;
    config.peer_links = links;
    auto modules = engine::feature_modules(config.files);
    return engine::start_call_session(std::move(config), std::move(factory), std::move(modules),
                                      engine::SessionRuntime{executor, nullptr, nullptr});
  };

  // Calls are recorded as in the application.
  app::recording::register_meeting_recordings(*calls);

  // With a display, GTK's main loop runs on a thread of its own: the
  // clipboard's writes go there and it answers other clients as its owner.
  if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
    static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread([] { g_main_loop_run(loop); }).detach();
  }
  static app::commands::Dispatch dispatch(
      [](std::function<void()> job) { runtime.spawn(std::move(job)); });
  app::calls::bind_call_commands(application, dispatch);
  app::contacts::bind_contact_commands(application, dispatch);
  app::sharing::bind_share_commands(application, dispatch);
  app::recording::bind_recording_commands(application, dispatch);

  // The start-up identity load holds the contact data for a moment, and a
  // join during it is refused as busy: ready only once it is done (bounded).
  for (int i = 0; i < 500 && !state->snapshot().identity.loaded; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "join") {
      auto code = core::InviteCode::parse(arg);
      if (!code) {
        std::cout << "error invalid code" << std::endl;
        continue;
      }
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await app::calls::join_room(application, *code);
        co_return r ? std::string("ok") : "error " + r.error();
      }());
      std::cout << one_line(out) << std::endl;
    } else if (verb == "leave" || verb == "quit") {
      wait(runtime, [&]() -> boost::asio::awaitable<int> {
        (void)co_await app::calls::leave(application);
        co_return 0;
      }());
      std::cout << "ok" << std::endl;
      if (verb == "quit") break;
    } else if (verb == "drop") {
      application.managed().get<app::calls::DropAllowlist>()->allow(
          {arg}, std::chrono::steady_clock::now());
      std::cout << "ok" << std::endl;
    } else if (verb == "command") {
      const auto split = arg.find(' ');
      app::commands::Call call;
      call.name = arg.substr(0, split);
      call.window = "panel";
      call.args = nlohmann::json::parse(split == std::string::npos ? "{}" : arg.substr(split + 1),
                                        nullptr, false);
      std::promise<std::string> answered;
      call.reply = app::commands::Reply(call.name, [&answered](app::commands::Answer a) {
        answered.set_value(!a                         ? "error " + a.error()
                           : a.value().text == "null" ? std::string("ok")
                                                      : "ok " + a.value().text);
      });
      if (!dispatch.invoke(call)) {
        std::cout << "error unknown command" << std::endl;
        continue;
      }
      std::cout << one_line(answered.get_future().get()) << std::endl;
    } else if (verb == "gofa") {
      application.events().emit_snapshot(
          state->update([](app::state::AppSnapshot& s) { s.recording_available = true; }));
      std::cout << "ok" << std::endl;
    } else if (verb == "find") {
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await app::calls::find_transfer(application, arg);
        co_return r ? "ok " + r.value() : "error " + r.error();
      }());
      std::cout << one_line(out) << std::endl;
    } else if (verb == "snapshot") {
      auto doc = state->snapshot().to_json();
      std::cout << (doc ? *doc : std::string("{}")) << std::endl;
    } else if (verb == "audio") {
      auto connection = links->connection(arg);
      std::int64_t packets = -1;
      if (connection) {
        packets = wait(runtime, [connection]() -> boost::asio::awaitable<std::int64_t> {
          auto stats = co_await connection->get_stats();
          co_return stats.ok() ? static_cast<std::int64_t>(stats->audio_packets_received) : -1;
        }());
      }
      std::cout << packets << std::endl;
    } else if (verb == "clipboard") {
      std::cout << nlohmann::json(read_clipboard()).dump() << std::endl;
    } else if (verb == "mic") {
      // Picks another microphone for the running call.
      auto out = wait(runtime, [&]() -> boost::asio::awaitable<std::string> {
        auto guard = co_await calls->lock();
        auto* audio = dynamic_cast<app::devices::DeviceCallAudio*>(calls->state().audio.get());
        co_return audio && audio->switch_device(app::devices::AudioDirection::Input, arg)
            ? std::string("ok")
            : std::string("error no call audio");
      }());
      std::cout << out << std::endl;
    } else {
      std::cout << "error unknown request" << std::endl;
    }
  }
  std::fflush(nullptr);
  ::_exit(0);
}
