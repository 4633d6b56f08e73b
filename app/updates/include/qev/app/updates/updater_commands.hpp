#pragma once
// The updater's own command handler (component "updater"): check, download,
// install and download_and_install, with the found update and the downloaded
// bytes kept in the calling web view's resource table. No window is granted
// these commands; the application's pages use the update commands instead.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "qev/app/commands/call.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/updater/update.hpp"

namespace qev::app::updates {

// The resource table of each web view: unsigned 32-bit ids, given out in
// order from 1 and never reused.
class ResourceTables {
 public:
  using Resource = std::variant<std::shared_ptr<const updater::Update>,
                                std::shared_ptr<updater::DownloadedPackage>>;
  std::uint32_t add(const std::string& webview, Resource resource);
  template <class T>
  std::shared_ptr<T> get(const std::string& webview, std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = tables_.find({webview, rid});
    if (it == tables_.end()) return nullptr;
    const auto* held = std::get_if<std::shared_ptr<T>>(&it->second);
    return held ? *held : nullptr;
  }
  void remove(const std::string& webview, std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::pair<std::string, std::uint32_t>, Resource> tables_;
};

// "The resource id N is invalid."
std::string invalid_resource(std::uint32_t rid);

// Delivers one message to the page's event channel, as the page named it.
using ChannelSend = std::function<void(const std::string& channel, std::string message)>;

// The shell's form of a channel reference: "__CHANNEL__:" and a decimal id.
bool valid_channel(const std::string& reference);

// Hands a call named exactly check, download, install or download_and_install
// to its command, which answers as a task on the runtime; false for any other
// name (the shell then answers that the command was not found).
bool updater_invoke_handler(surface::App& app, commands::Call& call, ChannelSend send);

// Routes "plugin:updater|<name>" of the dispatch to the handler; the channel
// messages go to the windows as "qev://channel/<id>".
void bind_updater_plugin(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::updates
