#pragma once
// What the lifecycle needs of services that other parts of the application
// build: each is found in managed state and may be absent. The call service
// here is the least the shell needs until the call service exists.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/surface/shell.hpp"

namespace qev::app::surface {

using Done = std::function<void()>;
using DoneResult = std::function<void(VoidResult)>;

class Calls {
 public:
  virtual ~Calls() = default;
  // Leaves the call, if any; `done` once it is left.
  virtual void leave(Done done) = 0;
  // Makes a running meeting recording final within `limit`; `done(true)` when
  // it did, `done(false)` when the limit struck.
  virtual void finalize_recording(std::chrono::milliseconds limit,
                                  std::function<void(bool)> done) = 0;
};

// No call service yet: never in a call, nothing to leave or finish.
class IdleCalls final : public Calls {
 public:
  void leave(Done done) override { done(); }
  void finalize_recording(std::chrono::milliseconds, std::function<void(bool)> done) override {
    done(true);
  }
};

// The music-model transfers; created empty at start.
class ModelDownloadManager {
 public:
  virtual ~ModelDownloadManager() = default;
  virtual void stop(Done done) { done(); }
};

// The settings window during a quit.
class SettingsWindowLifecycle {
 public:
  virtual ~SettingsWindowLifecycle() = default;
  virtual void mark_quitting() = 0;
  virtual void stop_device_inventories() = 0;
};

// Ends the panel's window lifetime (and what it still holds, an Ovidra
// capture) before the settings window opens over the panel; `done` once that
// has ended, with its failure. Any thread.
struct PanelLifetimeEnd {
  std::function<void(DoneResult done)> end;
  // The panel's hide: ends the lifetime at once and, when there was one,
  // answers true and calls `done` (any thread) once what it held has drained.
  std::function<bool(DoneResult done)> revoke;
  // Whether the panel's capture waits for the microphone permission, so a
  // focus-loss hide leaves the panel open; the call service's not-ready text
  // when that cannot be told. Waits for the call service's lock.
  std::function<boost::asio::awaitable<tavro::support::Result<bool, std::string>>()>
      permission_pending;
};

// Asked for an early refresh of the calendar's status (the panel's show, a
// change of the calendar settings); does not wait.
class CalendarRefresh {
 public:
  virtual ~CalendarRefresh() = default;
  virtual void request_refresh() = 0;
};

// The contacts' status refresh, which runs while the panel shows, and the
// contacts during a quit. Neither call waits.
class ContactsLifecycle {
 public:
  virtual ~ContactsLifecycle() = default;
  virtual void start_refresh() {}
  virtual void stop_refresh() = 0;
  virtual void save_on_quit(Done done) = 0;  // a failed save is the service's own business
};

// A window that the quit closes (knock, control toast): holds its backend, if any.
class ClosableWindow {
 public:
  virtual ~ClosableWindow() = default;
  virtual void close(DoneResult done) = 0;
};
// The window's backend while it exists; the quit takes it out.
class WindowSlot {
 public:
  void put(std::shared_ptr<ClosableWindow> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }
  std::shared_ptr<ClosableWindow> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(window_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ClosableWindow> window_;
};
struct KnockWindowSlot : WindowSlot {};
struct ControlToastWindowSlot : WindowSlot {};

class DoorService {
 public:
  virtual ~DoorService() = default;
  virtual void stop(Done done) = 0;
};

// The confirmation box: a warning box with a title, a message and buttons in
// order. `done` gets the label of the chosen button, none when the box was
// closed otherwise, an error when it could not be shown.
using ChoiceResult = tavro::support::Result<std::optional<std::string>, std::string>;
class Confirmer {
 public:
  virtual ~Confirmer() = default;
  virtual void ask(std::string title, std::string message, std::vector<std::string> buttons,
                   std::function<void(ChoiceResult)> done) = 0;
};

// The start-failure box (caption "Qev").
class FatalDialog {
 public:
  virtual ~FatalDialog() = default;
  virtual void show(const std::string& caption, const std::string& text) = 0;
};

}  // namespace qev::app::surface
