#include "qev/app/updates/updater_commands.hpp"

#include <algorithm>
#include <charconv>

#include "qev/app/updates/service.hpp"
#include "qev/forms/replies.hpp"
#include "run_blocking.hpp"

namespace qev::app::updates {

using tavro::support::err;
using tavro::support::Result;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

std::uint32_t ResourceTables::add(const std::string& webview, Resource resource) {
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_++;
  tables_.emplace(std::make_pair(webview, rid), std::move(resource));
  return rid;
}

void ResourceTables::remove(const std::string& webview, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  tables_.erase({webview, rid});
}

std::string invalid_resource(std::uint32_t rid) {
  return "The resource id " + std::to_string(rid) + " is invalid.";
}

bool valid_channel(const std::string& reference) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!reference.starts_with(kPrefix) || reference.size() == kPrefix.size()) return false;
  std::uint32_t id = 0;
  const char* first = reference.data() + kPrefix.size();
  const char* last = reference.data() + reference.size();
  const auto [end, ec] = std::from_chars(first, last, id);
  return ec == std::errc() && end == last;
}

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<void, UpdaterError> check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
    return err(UpdaterError::plain(UpdaterErrorKind::InvalidHeaderName));
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return err(UpdaterError::plain(UpdaterErrorKind::InvalidHeaderValue));
  return {};
}

// `headers`: absent or null, or an array of [name, value] string pairs.
Result<std::optional<updater::HeaderList>, std::string> read_headers(const commands::Call& call) {
  auto raw = commands::opt_arg<nlohmann::json>(call, "headers");
  if (!raw) return err(raw.error());
  if (!*raw) return std::optional<updater::HeaderList>{};
  auto bad = [&](std::string why) { return err(commands::arg_error(call.name, "headers", why)); };
  if (!(*raw)->is_array()) return bad("invalid type: expected a sequence");
  updater::HeaderList list;
  for (const auto& pair : **raw) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return bad("invalid type: expected a tuple of size 2 of strings");
    list.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional<updater::HeaderList>(std::move(list));
}

struct DownloadArgs {
  std::uint32_t rid = 0;
  std::string channel;
  std::optional<updater::HeaderList> headers;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> restart;
};

Result<DownloadArgs, std::string> read_download_args(const commands::Call& call,
                                                     bool with_restart) {
  DownloadArgs a;
  auto rid = commands::arg<std::uint32_t>(call, "rid");
  if (!rid) return err(rid.error());
  a.rid = *rid;
  auto channel = commands::arg<std::string>(call, "onEvent");
  if (!channel) return err(channel.error());
  if (!valid_channel(*channel))
    return err(commands::arg_error(call.name, "onEvent", "expected a channel"));
  a.channel = *channel;
  auto headers = read_headers(call);
  if (!headers) return err(headers.error());
  a.headers = std::move(*headers);
  auto timeout = commands::opt_arg<std::uint64_t>(call, "timeout");
  if (!timeout) return err(timeout.error());
  a.timeout = *timeout;
  if (with_restart) {
    auto restart = commands::opt_arg<bool>(call, "restartAfterInstall");
    if (!restart) return err(restart.error());
    a.restart = *restart;
  }
  return a;
}

void answer_error(commands::Reply& reply, const UpdaterError& e) {
  reply.fail(updater::text(e));
}

void run_check(surface::App& app, commands::Call call, ResourceTables& tables) {
  auto headers = read_headers(call);
  if (!headers) return call.reply.fail(headers.error());
  auto timeout = commands::opt_arg<std::uint64_t>(call, "timeout");
  if (!timeout) return call.reply.fail(timeout.error());
  auto proxy = commands::opt_arg<std::string>(call, "proxy");
  if (!proxy) return call.reply.fail(proxy.error());
  auto target = commands::opt_arg<std::string>(call, "target");
  if (!target) return call.reply.fail(target.error());

  auto service = app.managed().get<UpdateService>();
  if (!service) return answer_error(call.reply, UpdaterError::plain(UpdaterErrorKind::NoEndpoints));
  auto builder = service->builder_from_state();
  if (!builder) return answer_error(call.reply, UpdaterError::plain(UpdaterErrorKind::NoEndpoints));
  for (const auto& [name, value] : headers->value_or(updater::HeaderList{})) {
    if (auto ok = check_header(name, value); !ok) return answer_error(call.reply, ok.error());
    builder->set_header(name, value);
  }
  if (*timeout) builder->timeout(std::chrono::milliseconds(**timeout));
  if (*proxy) {
    auto url = updater::parse_absolute_url(**proxy);
    if (!url)
      return answer_error(call.reply, UpdaterError::wrap(UpdaterErrorKind::UrlParse, url.error()));
    builder->proxy(url->text);
  }
  if (*target) builder->target(**target);
  auto built = builder->build();
  if (!built) return answer_error(call.reply, built.error());
  auto found = impl::run_blocking(built->check());
  if (!found) return answer_error(call.reply, found.error());
  if (!found->has_value()) return call.reply.ok(nullptr);
  auto update = std::make_shared<const updater::Update>(std::move(**found));
  forms::UpdateInfo info{
      0, update->current_version, update->version, update->date, update->body, update->raw_json};
  info.rid = tables.add(call.webview, update);
  auto text = forms::to_json(std::optional<forms::UpdateInfo>(std::move(info)));
  if (!text) return call.reply.fail(std::string(forms::text(text.error())));
  call.reply.ok_text(std::move(text).value());
}

// The download of a copy of the stored update, its progress as channel messages.
Result<updater::DownloadedPackage, UpdaterError> download_copy(const updater::Update& update,
                                                               const DownloadArgs& a,
                                                               const ChannelSend& send) {
  bool started = false;
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      send(a.channel, std::string(R"({"event":"Started","data":{"contentLength":)") +
                          (total ? std::to_string(*total) : "null") + "}}");
    }
    send(a.channel, R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(chunk) + "}}");
  };
  auto on_finish = [&] { send(a.channel, R"({"event":"Finished"})"); };
  return impl::run_blocking(update.download(on_chunk, on_finish));
}

void run_download(commands::Call call, ResourceTables& tables, const ChannelSend& send,
                  bool and_install) {
  auto a = read_download_args(call, and_install);
  if (!a) return call.reply.fail(a.error());
  auto stored = tables.get<const updater::Update>(call.webview, a->rid);
  if (!stored) return call.reply.fail(invalid_resource(a->rid));
  updater::Update copy = *stored;
  if (a->headers) {
    for (const auto& [name, value] : *a->headers)
      if (auto ok = check_header(name, value); !ok) return answer_error(call.reply, ok.error());
    copy.headers = *a->headers;
  }
  if (a->timeout) copy.timeout = std::chrono::milliseconds(*a->timeout);
  if (a->restart) copy.restart_after_install = *a->restart;
  auto package = download_copy(copy, *a, send);
  if (!package) return answer_error(call.reply, package.error());
  if (and_install) {
    if (auto installed = copy.install(*package); !installed)
      return answer_error(call.reply, installed.error());
    return call.reply.ok(nullptr);
  }
  auto bytes = std::make_shared<updater::DownloadedPackage>(std::move(package).value());
  call.reply.ok(tables.add(call.webview, std::move(bytes)));
}

void run_install(commands::Call call, ResourceTables& tables) {
  auto update_rid = commands::arg<std::uint32_t>(call, "updateRid");
  if (!update_rid) return call.reply.fail(update_rid.error());
  auto bytes_rid = commands::arg<std::uint32_t>(call, "bytesRid");
  if (!bytes_rid) return call.reply.fail(bytes_rid.error());
  auto restart = commands::opt_arg<bool>(call, "restartAfterInstall");
  if (!restart) return call.reply.fail(restart.error());
  auto update = tables.get<const updater::Update>(call.webview, *update_rid);
  if (!update) return call.reply.fail(invalid_resource(*update_rid));
  auto bytes = tables.get<updater::DownloadedPackage>(call.webview, *bytes_rid);
  if (!bytes) return call.reply.fail(invalid_resource(*bytes_rid));
  Result<void, UpdaterError> installed;
  if (*restart) {
    updater::Update copy = *update;
    copy.restart_after_install = **restart;
    installed = copy.install(*bytes);
  } else {
    installed = update->install(*bytes);
  }
  if (!installed) return answer_error(call.reply, installed.error());
  tables.remove(call.webview, *bytes_rid);
  call.reply.ok(nullptr);
}

}  // namespace

bool updater_invoke_handler(surface::App& app, commands::Call& call, ChannelSend send) {
  enum class Which { Check, Download, Install, DownloadAndInstall };
  Which which;
  if (call.name == "check")
    which = Which::Check;
  else if (call.name == "download")
    which = Which::Download;
  else if (call.name == "install")
    which = Which::Install;
  else if (call.name == "download_and_install")
    which = Which::DownloadAndInstall;
  else
    return false;
  auto tables = app.managed().get<ResourceTables>();
  if (!tables) {
    app.managed().manage(std::make_shared<ResourceTables>());
    tables = app.managed().get<ResourceTables>();
  }
  auto moved = std::make_shared<commands::Call>(std::move(call));
  app.runtime().spawn([&app, which, moved, tables, send = std::move(send)] {
    switch (which) {
      case Which::Check:
        return run_check(app, std::move(*moved), *tables);
      case Which::Download:
        return run_download(std::move(*moved), *tables, send, false);
      case Which::Install:
        return run_install(std::move(*moved), *tables);
      case Which::DownloadAndInstall:
        return run_download(std::move(*moved), *tables, send, true);
    }
  });
  return true;
}

void bind_updater_plugin(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind_plugin("updater", [&app](commands::Call& call) {
    return updater_invoke_handler(
        app, call, [&app](const std::string& channel, std::string message) {
          app.events().emit_event_text("qev://channel/" + channel.substr(channel.find(':') + 1),
                                       std::move(message));
        });
  });
}

}  // namespace qev::app::updates
