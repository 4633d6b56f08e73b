/*
 * Keeps the snapshot's lists of audio inputs and outputs current while the free start view is
 * open. A worker thread lists the endpoints once at the start and again after change notices,
 * which the service's listener puts on a queue. Each listing goes through the refresh hook, whose
 * answer decides whether the thread goes on, and then to the optional fallback hook. The handle
 * and the thread share one state object; stop() clears its running flag, queues a Stop message and
 * then parts with the thread.
 */
#include "qev/app/devices/audio_inventory.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>

#include "qev/log/log.hpp"
#include "qev/media/audio_devices.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::devices {

namespace {

enum class InventoryMessage : std::uint8_t { Changed, Stop };

std::vector<AudioChoice> choices_of(const media::DeviceList& list, bool output) {
  std::vector<AudioChoice> out;
  for (auto& e : media::audio_device_choices(list, output))
    out.push_back({std::move(e.id), std::move(e.name)});
  return out;
}

std::vector<forms::DeviceEntry> entries_of(const std::vector<AudioChoice>& choices) {
  std::vector<forms::DeviceEntry> out;
  out.reserve(choices.size());
  for (const auto& c : choices) out.push_back({c.id, c.label, true});
  return out;
}

// The system default entry stays available even when listing fails. The result is false when
// everything was marked earlier, so a repeated failure does not count as a change.
bool mark_unavailable(std::vector<forms::DeviceEntry>& entries, std::string_view sentinel) {
  bool changed = false;
  for (auto& e : entries) {
    if (e.id == sentinel || !e.available) continue;
    e.available = false;
    changed = true;
  }
  return changed;
}

}  // namespace

// All or nothing: if either direction fails, the whole listing is an error and no half result is
// passed on.
ListingResult enumerate_audio_endpoints(media::AudioEndpointService& service) {
  auto input = media::list_audio_endpoints(service, false);
  if (!input) return tavro::support::err(std::move(input).error());
  auto output = media::list_audio_endpoints(service, true);
  if (!output) return tavro::support::err(std::move(output).error());
  return AudioListing{choices_of(*input, false), choices_of(*output, true)};
}

std::vector<std::string> choice_ids(const std::vector<AudioChoice>& choices) {
  std::vector<std::string> ids;
  ids.reserve(choices.size());
  for (const auto& c : choices) ids.push_back(c.id);
  return ids;
}

bool free_start_view(const state::AppSnapshot& snapshot) {
  return snapshot.join.state == forms::JoinState::Idle &&
         snapshot.share.surface_policy.popover == forms::PopoverPolicy::Allowed;
}

// A failed listing keeps the known devices but marks them unavailable, and adds the inventory
// error once. A good listing replaces both lists and removes that error. The result tells whether
// anything visible changed.
bool apply_audio_listing(forms::DevicesSnapshot& devices, forms::ErrorBoard& errors,
                         const ListingResult& listing) {
  const auto has_error = [&] {
    return std::any_of(errors.begin(), errors.end(),
                       [](const forms::ErrorEntry& e) { return e.id == kInventoryErrorId; });
  };
  bool changed = false;
  if (!listing) {
    changed |= mark_unavailable(devices.audio_in, media::kAudioInputSystemDefault);
    changed |= mark_unavailable(devices.audio_out, media::kAudioOutputSystemDefault);
    if (!has_error()) {
      errors.push_back({std::string(kInventoryErrorId), forms::ErrorClass::Feature,
                        forms::ErrorArea::Audio, std::string(kInventoryErrorText), std::nullopt});
      changed = true;
    }
    return changed;
  }
  for (auto [list, choices] : {std::pair{&devices.audio_in, &listing->input},
                               std::pair{&devices.audio_out, &listing->output}}) {
    auto fresh = entries_of(*choices);
    // An equal list is left in place so that an unchanged listing causes no emission.
    if (fresh != *list) {
      *list = std::move(fresh);
      changed = true;
    }
  }
  const auto before = errors.size();
  std::erase_if(errors, [](const forms::ErrorEntry& e) { return e.id == kInventoryErrorId; });
  return changed || errors.size() != before;
}

// The result does not say whether something changed, but whether the worker should go on: it is
// false once the free start view is gone.
bool refresh_audio_inventory(state::AppState& app, const ListingResult& listing,
                             const std::function<void(const state::AppSnapshot&)>& emit) {
  bool go_on = false;
  bool changed = false;
  auto copy = app.update([&](state::AppSnapshot& s) {
    // The view is tested on the very snapshot about to be changed, not on an earlier copy.
    if (!free_start_view(s)) return;
    go_on = true;
    changed = apply_audio_listing(s.devices, s.errors, listing);
  });
  if (changed && emit) emit(copy);
  return go_on;
}

// Owned jointly by the handle and the thread, so a detached thread can still use it after the
// handle is gone.
struct AudioInventory::Shared {
  Hooks hooks;
  std::mutex mu;  // the wake channel
  std::condition_variable cv;
  std::deque<InventoryMessage> queue;
  std::mutex running_mu;  // held through a whole pass
  bool running = true;
  std::atomic<bool> finished{false};

  void send(InventoryMessage m) {
    {
      std::lock_guard lock(mu);
      queue.push_back(m);
    }
    cv.notify_all();
  }
  // Waits for the next message, at most until `deadline` when given.
  std::optional<InventoryMessage> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu);
    const auto ready = [&] { return !queue.empty(); };
    if (deadline) {
      // The predicate absorbs spurious wakes, and a message already queued is returned even if the
      // deadline has passed.
      if (!cv.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      cv.wait(lock, ready);
    }
    auto m = queue.front();
    queue.pop_front();
    return m;
  }
  // Holding running_mu through the hook makes stop() wait for a refresh under way, and no refresh
  // begins after stop() has cleared the flag. A false result ends the worker's loop.
  bool pass(const ListingResult& listing) {
    std::lock_guard lock(running_mu);
    return running && hooks.refresh(listing);
  }
};

AudioInventory::AudioInventory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<AudioInventory> AudioInventory::spawn(Hooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->hooks = std::move(hooks);
  std::unique_ptr<AudioInventory> inventory(new AudioInventory(shared));
  // std::thread throws std::system_error when no thread can be started. The failure is then shown
  // through one pass on the caller's thread, and the caller gets a null pointer.
  try {
    inventory->thread_ = std::thread([shared] {
      tavro::support::name_this_thread("qev-audio-inv");
      run(shared);
      shared->finished = true;
    });
  } catch (const std::system_error& e) {
    QEV_WARN(kInventoryTarget)
        .text("error", e.what())
        .msg("could not start audio inventory thread");
    (void)shared->pass(tavro::support::err(core::DeviceError::backend(e.what())));
    return nullptr;
  }
  return inventory;
}

void AudioInventory::run(const std::shared_ptr<Shared>& shared) {
  auto started = shared->hooks.start_service();
  // Without a service there is nothing to watch: one failing pass publishes the error and the
  // thread ends.
  if (!started) {
    (void)shared->pass(tavro::support::err(std::move(started).error()));
    return;
  }
  auto service = std::move(*started);
  // The service holds the listener, so a weak pointer keeps the listener from extending the life
  // of the shared state.
  std::weak_ptr<Shared> weak = shared;
  service->set_listener(std::make_shared<const std::function<void()>>([weak] {
    if (auto s = weak.lock()) s->send(InventoryMessage::Changed);
  }));
  const auto one_pass = [&] {
    auto listing = enumerate_audio_endpoints(*service);
    if (!shared->pass(listing)) return false;
    // The fallback runs after pass() has released running_mu, and just for a listing that
    // succeeded and was accepted.
    if (listing && shared->hooks.fallback)
      shared->hooks.fallback(choice_ids(listing->input), choice_ids(listing->output));
    return true;
  };
  // The listener is already set here, so a change during the first listing is queued and not lost.
  bool go_on = one_pass();
  while (go_on) {
    auto m = shared->receive(std::nullopt);
    if (!m || *m == InventoryMessage::Stop) break;
    // A burst of notices costs one listing, made once they paused.
    bool stopped = false;
    while (true) {
      // Each further notice restarts the wait. With a debounce of 300 ms and notices at 0, 200 and
      // 400 ms, the listing is made at about 700 ms.
      auto more = shared->receive(std::chrono::steady_clock::now() + shared->hooks.debounce);
      if (!more) break;
      if (*more == InventoryMessage::Stop) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    go_on = one_pass();
  }
  service->clear_listener();
}

void AudioInventory::stop() {
  {
    // The flag is cleared first so that later passes are refused; the message then wakes a worker
    // blocked in receive().
    std::lock_guard lock(shared_->running_mu);
    shared_->running = false;
  }
  shared_->send(InventoryMessage::Stop);
  if (!thread_.joinable()) return;
  // A pass's own emission may end up here on the worker thread.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool AudioInventory::finished() const {
  return shared_->finished.load();
}

AudioInventory::~AudioInventory() {
  stop();
}

}  // namespace qev::app::devices
