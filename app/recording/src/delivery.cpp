/*
 * Takes a recording through hand-off, delivery of its package and settling, and shows the progress
 * in the snapshot's recording entry. advance_recording makes one pass over one session folder
 * under the library's process lock; the manifest on disk carries the progress from pass to pass,
 * so a later one can go on where an earlier one stopped. sweep_recordings makes such passes over
 * the sessions marked HandedOff each time the library's wake signal arrives. Blocking file and
 * contact work is moved off the coroutine through run_blocking.
 */
#include "qev/app/recording/delivery.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/conversions.hpp"
#include "qev/app/recording/handoff_job.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/recording/result_import.hpp"
#include "qev/log/log.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeliveryTarget = "qev::recording";

std::string_view error_name(HandoffError e) {
  return forms::EnumForm<RecordingError>::names.text(e);
}

// One run of advance_recording: its folder, its entry and the dropped count.
struct Run {
  surface::App& app;
  // Held for the whole pass, so the library stays alive across every wait in it.
  std::shared_ptr<RecordingLibrary> lib;
  fs::path folder;
  std::string id;
  std::uint64_t dropped = 0;

  // Each entry repeats the dropped count that advance() read from the manifest, because an update
  // passes the full set of values.
  void entry(RecordingState state, std::optional<RecordingError> error = std::nullopt,
             std::uint32_t undelivered = 0) const {
    update_meeting_recording_entry(app, id, state, error, dropped, undelivered);
  }
  void fail(HandoffError e) const {
    QEV_WARN(kDeliveryTarget)
        .text("error", error_name(e))
        .msg("the meeting could not be delivered");
    entry(RecordingState::Failed, e);
  }

  // The outer optional is empty when the blocking call gave no result; the inner Result holds the
  // job's own error. Both need checking before the HandoffDone is read.
  boost::asio::awaitable<std::optional<tavro::support::Result<HandoffDone, HandoffError>>> job() {
    co_return co_await calls::run_blocking([folder = folder, container = lib->container()] {
      return run_handoff_job(folder, container);
    });
  }
  // Folds both failure layers into one Result, with Disk standing for a blocking call that gave
  // nothing.
  boost::asio::awaitable<tavro::support::Result<SessionRecord, RecordingError>> manifest() {
    auto read = co_await calls::run_blocking([f = folder] { return read_session_json(f); });
    if (!read) co_return tavro::support::err(RecordingError::Disk);
    co_return std::move(*read);
  }

  // Offers the package to every recipient with a saved contact; recipients
  // without one are no longer waited for. False when it failed (shown).
  boost::asio::awaitable<bool> deliver(const fs::path& package) {
    auto read = co_await manifest();
    if (!read) {
      fail(read.error());
      co_return false;
    }
    SessionRecord s = std::move(read).value();
    const auto& ports = lib->options().delivery;
    auto loaded =
        co_await calls::run_blocking([&app = app, &ports] { return ports.contacts(app); });
    // None means the contacts could not be read, while an empty list means there are none. That
    // decides below whether an unmatched recipient is kept or dropped.
    const std::optional<std::vector<DeliveryContact>> contacts =
        loaded ? std::move(*loaded) : std::nullopt;
    bool changed = false;
    const std::string path = package.string();
    // Say A is delivered, B is a contact whose file has arrived and C is no contact: kept becomes
    // A and B, both delivered, and the manifest is rewritten. Had the contacts been unreadable,
    // all three would stay as they were and nothing would be written.
    std::vector<forms::Recipient> kept;
    for (auto& r : s.recipients) {
      if (r.delivered) {
        kept.push_back(std::move(r));
        continue;
      }
      const DeliveryContact* contact = nullptr;
      if (contacts)
        for (const auto& c : *contacts)
          if (c.identity && *c.identity == r.identity) {
            contact = &c;
            break;
          }
      if (!contact) {
        // Someone who is not a saved contact can never be served: with the
        // contacts read, they are not waited for.
        if (contacts) {
          QEV_INFO(kDeliveryTarget).msg("a participant of the meeting is not a saved contact");
          changed = true;
        } else {
          kept.push_back(std::move(r));
        }
        continue;
      }
      // Arrival is asked first, and only it marks a recipient as delivered. An offer, made or
      // failed, changes nothing in the manifest, so the recipient stays open and a later pass asks
      // again.
      if (co_await ports.file_sent(app, contact->id, path)) {
        r.delivered = true;
        changed = true;
      } else if (!proto::Uuid::parse(contact->id)) {
        QEV_WARN(kDeliveryTarget).msg("the meeting package could not be queued for a contact");
      } else if (auto offered = co_await ports.offer_file(app, contact->id, path); !offered) {
        QEV_WARN(kDeliveryTarget).msg("the meeting package could not be queued for a contact");
      }
      kept.push_back(std::move(r));
    }
    if (!changed) co_return true;
    s.recipients = std::move(kept);
    auto saved =
        co_await calls::run_blocking([&s, f = folder] { return write_session_json(s, f); });
    if (!saved || !*saved) {
      fail(saved ? saved->error() : RecordingError::Disk);
      co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<void> advance() {
    auto read = co_await manifest();
    dropped = read ? read->dropped_chunks : 0;
    // A session already handed off keeps its shown state, so repeated sweeps do not set it back to
    // Processing.
    if (!read || read->stage != forms::SessionStage::HandedOff) entry(RecordingState::Processing);
    auto ran = co_await job();
    if (!ran || !*ran) {
      const auto e = ran ? (*ran).error() : RecordingError::Disk;
      QEV_WARN(kDeliveryTarget)
          .text("error", error_name(e))
          .msg("a meeting recording did not reach gofa");
      entry(RecordingState::Failed, e);
      co_return;
    }
    if ((*ran)->settled_locally) {
      // Nothing of it could go to Gofa; its entry says so until the next start.
      QEV_INFO(kDeliveryTarget).msg("a meeting recording without audio was not handed off");
      entry(RecordingState::Failed, RecordingError::Invalid);
      co_return;
    }
    if ((*ran)->finished) {
      calls::remove_meeting_recording_entry(app, id);
      co_return;
    }
    // Without a container there is nowhere to look for a result, so the pass ends and leaves the
    // entry as it is.
    if (!lib->container()) co_return;
    const fs::path container = *lib->container();
    auto prepared = co_await calls::run_blocking(
        [container, f = folder] { return prepare_delivery_package(container, f); });
    if (!prepared || !*prepared) {
      fail(prepared ? (*prepared).error() : RecordingError::Disk);
      co_return;
    }
    if (std::holds_alternative<ResultNotYet>(**prepared)) {
      entry(RecordingState::HandedOff);
      co_return;
    }
    // Only a package path calls for deliver(). When that returns false it has already shown the
    // failure, so the pass just ends.
    if (const auto* package = std::get_if<fs::path>(&**prepared))
      if (!co_await deliver(*package)) co_return;
    auto settled = co_await calls::run_blocking(
        [container, f = folder] { return settle_result_package(container, f); });
    if (!settled || !*settled) {
      fail(settled ? (*settled).error() : RecordingError::Disk);
      co_return;
    }
    // Not settled yet. The manifest is read again because deliver() may have rewritten the
    // recipients; with three listed and one delivered, the entry shows 2 undelivered.
    if (!**settled) {
      auto now = co_await manifest();
      if (!now) {
        fail(now.error());
        co_return;
      }
      const auto open = std::count_if(now->recipients.begin(), now->recipients.end(),
                                      [](const auto& r) { return !r.delivered; });
      entry(RecordingState::Delivering, std::nullopt, static_cast<std::uint32_t>(open));
      co_return;
    }
    // Settling may have completed the session, so the job runs a second time and can finish it in
    // this pass instead of the next.
    auto again = co_await job();
    if (again && *again && (*again)->finished) {
      calls::remove_meeting_recording_entry(app, id);
      co_return;
    }
    auto now = co_await manifest();
    // A result recorded in the manifest shows as Delivering; without one, or with an unreadable
    // manifest, the entry falls back to HandedOff.
    entry(now && now->result ? RecordingState::Delivering : RecordingState::HandedOff);
  }
};

}  // namespace

boost::asio::awaitable<void> advance_recording(surface::App& app, fs::path folder) {
  auto lib = app.managed().get<RecordingLibrary>();
  if (!lib) co_return;
  std::string id = folder.filename().string();
  if (!tavro::support::is_valid_utf8(id)) id.clear();
  // Held until advance() is done, so passes from different callers run one after another and do
  // not rewrite the same manifest at once.
  auto guard = co_await lib->process_lock().lock();
  Run run{app, lib, std::move(folder), std::move(id)};
  co_await run.advance();
}

boost::asio::awaitable<void> sweep_recordings(surface::App& app) {
  auto lib = app.managed().get<RecordingLibrary>();
  if (!lib) co_return;
  // The period's ticks arrive through the same wake-up as the change bus.
  boost::asio::co_spawn(
      app.runtime().executor(),
      [lib]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (!lib->stopping()) {
          timer.expires_after(lib->options().sweep_period);
          co_await timer.async_wait(boost::asio::use_awaitable);
          lib->wake()->notify();
        }
      },
      boost::asio::detached);
  while (true) {
    co_await lib->wake()->wait();
    // A stop is noticed after a wake-up and again between folders, so a sweep under way finishes
    // the folder in hand first.
    if (lib->stopping()) co_return;
    co_await calls::run_blocking([&app] { return refresh_recording_available(app); });
    auto folders = co_await calls::run_blocking([root = lib->root()] {
      std::vector<fs::path> handed_off;
      for (auto& f : list_recording_sessions(root)) {
        auto s = read_session_json(f);
        // Folders with an unreadable manifest or at another stage are passed over; the sweep does
        // not begin a first hand-off.
        if (s && s->stage == forms::SessionStage::HandedOff) handed_off.push_back(std::move(f));
      }
      return handed_off;
    });
    // A failed listing costs only this round; the loop waits for the next wake-up.
    if (!folders) continue;
    for (auto& f : *folders) {
      if (lib->stopping()) co_return;
      co_await advance_recording(app, std::move(f));
    }
  }
}

}  // namespace qev::app::recording
