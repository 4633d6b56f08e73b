/*
 * Opens the meeting package of a transfer in Gofa. The bound command starts a coroutine that looks
 * the transfer up, accepts it if it is not found, and polls until a path is there or the time is
 * up. The file must then pass a check of its extension and content before the desktop's opener
 * gets it. Check and opening both block and therefore run through calls::run_blocking.
 */
#include "qev/app/suite/open_in_gofa.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/calls/transfer_list.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/media/device_gate.hpp"
#include "qev/meeting_package/package.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::suite {

namespace {

using tavro::support::err;

bool gofa_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot counts, and a leading dot makes no extension: "talk.GOFA" passes, while ".gofa"
  // and "talk.gofa.zip" do not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  constexpr std::string_view kGofa = "gofa";
  if (ext.size() != kGofa.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGofa[i]) return false;
  }
  return true;
}

}  // namespace

Outcome check_meeting_package(const std::filesystem::path& path) {
  // The name is checked first, so a file with another extension is refused without being opened.
  if (!gofa_extension(path)) return err(std::string(kNotGofaExtension));
  if (!meeting_package::MeetingPackage::open(path)) return err(std::string(kNotGofaMeeting));
  return {};
}

Outcome open_with_gofa(surface::App& app, const std::filesystem::path& path) {
  std::shared_ptr<diagnostics::Opener> opener = app.managed().get<diagnostics::Opener>();
  // The desktop's own opener is the fallback when the application manages none.
  if (!opener) opener = std::make_shared<diagnostics::XdgOpener>();
  // Without Gofa the desktop would hand the package to whatever opens ZIP files.
  if (!opener->has_program_for(kGofaMimeType)) return err(std::string(kGofaOpenFailed));
  const std::string target = tavro::support::to_valid_utf8(path.string());
  if (!opener->open(target)) return err(std::string(kGofaOpenFailed));
  return {};
}

boost::asio::awaitable<Outcome> open_checked_in_gofa(surface::App& app,
                                                     std::filesystem::path path) {
  auto checked = co_await calls::run_blocking([path] { return check_meeting_package(path); });
  // Two results are nested here: the outer one fails when the check could not be run, the inner
  // one carries the verdict on the file.
  if (!checked) co_return err(std::string(kCheckFailed));
  if (!*checked) co_return std::move(*checked);
  // This comes after the check, so an unusable package gets its own text even while real devices
  // are disabled.
  if (media::real_devices_disabled(app.env()))
    co_return err(std::string(surface::activation::kLockedText));
  // The opener waits for the desktop's helper: off the runtime's workers.
  auto opened = co_await calls::run_blocking([&app, path] { return open_with_gofa(app, path); });
  if (!opened) co_return err(std::string(kGofaOpenFailed));
  co_return std::move(*opened);
}

boost::asio::awaitable<Outcome> open_in_gofa(surface::App& app, std::string tid,
                                             TransferWaitOptions options) {
  // A malformed id ends here, before any lookup or accept.
  if (!proto::Uuid::parse(tid)) co_return err(std::string(kBadTransferId));
  auto found = co_await calls::find_transfer(app, tid);
  if (!found) {
    // The accept goes to the contact chat session that holds the transfer,
    // else to the running call; its failures are left to the lookups below.
    (void)co_await calls::answer_transfer(app, tid, calls::TransferAnswer::Accept);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    found = co_await calls::find_transfer(app, tid);
    // The lookup comes before the look at the clock, so even a wait of zero gives one lookup after
    // the accept.
    if (found || std::chrono::steady_clock::now() >= deadline) break;
    // The pause is not cut to the deadline. With a wait of 10 seconds and a poll of 4, quick
    // lookups fall at about 0, 4, 8 and 12 seconds.
    timer.expires_after(options.poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!found) co_return err(found.error());
  co_return co_await open_checked_in_gofa(app, std::filesystem::path(found.value()));
}

void bind_suite_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("open_in_gofa", [&app](commands::Call call) {
    auto tid = commands::arg<std::string>(call, "tid");
    // The failure must be answered before the call is moved away below, since the reply belongs to
    // it.
    if (!tid) return call.reply.fail(tid.error());
    calls::run_command(app, std::move(call),
                       [&app, t = std::move(tid).value()] { return open_in_gofa(app, t); });
  });
}

}  // namespace qev::app::suite
