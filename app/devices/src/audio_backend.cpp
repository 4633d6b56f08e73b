/*
 * Drives one direction of a call's sound at a time through a shared platform audio object, which
 * is opened on first need and kept until release. Listing, selecting, initialising and starting
 * all go through acquire() and fail when it yields null; stopping and releasing work only with
 * what is already held. The mutex guards just the pointer, so device calls run outside it on their
 * own shared copy.
 */
#include "qev/app/devices/audio_backend.hpp"

#include <algorithm>

#include "qev/log/log.hpp"
#include "qev/rtc_native/factory.hpp"

namespace qev::app::devices {

namespace {

rtc::native::AudioDirection platform_direction(AudioDirection d) {
  return d == AudioDirection::Output ? rtc::native::AudioDirection::Playout
                                     : rtc::native::AudioDirection::Recording;
}

}  // namespace

NativeAudioBackend::NativeAudioBackend(std::shared_ptr<const rtc::native::NativeRtcFactory> factory,
                                       std::shared_ptr<rtc::native::PlatformAudioStatus> playout,
                                       std::shared_ptr<media::AudioEndpointService> directory)
    : factory_(std::move(factory)),
      playout_(std::move(playout)),
      directory_(std::move(directory)) {}

std::shared_ptr<rtc::native::PlatformAudio> NativeAudioBackend::acquire() {
  std::lock_guard lock(mu_);
  if (platform_) return platform_;
  // Runs under the lock so that concurrent first callers share one object. A failure is not
  // remembered: the next call tries again.
  auto acquired = rtc::native::PlatformAudio::acquire(*factory_, playout_);
  if (!acquired) {
    QEV_ERROR(kNativeAudioTarget)
        .text("error", acquired.error().display())
        .msg("platform audio unavailable");
    return nullptr;
  }
  platform_ = std::move(*acquired);
  return platform_;
}

bool NativeAudioBackend::free() const {
  return rtc::native::PlatformAudio::holders(*factory_) == 0;
}

bool NativeAudioBackend::holds_platform() const {
  std::lock_guard lock(mu_);
  return platform_ != nullptr;
}

std::optional<std::vector<std::string>> NativeAudioBackend::device_ids(AudioDirection direction) {
  auto platform = acquire();
  if (!platform) return std::nullopt;
  const auto d = platform_direction(direction);
  auto ids = platform->device_ids(d, 0, platform->device_count(d));
  if (!directory_) return std::nullopt;
  auto endpoints = directory_->list_endpoints(direction == AudioDirection::Output);
  if (!endpoints) return std::nullopt;
  for (auto& id : ids) {
    const auto n = std::count_if(endpoints->endpoints.begin(), endpoints->endpoints.end(),
                                 [&](const media::AudioEndpoint& e) { return e.id == id; });
    // Blanks an id instead of erasing it, because set_device takes a position in this list. With
    // ids a, b, c and endpoints a, c, c, the result is a, "", "": b is missing and c is ambiguous.
    if (n != 1) id.clear();
  }
  return ids;
}

bool NativeAudioBackend::set_device(AudioDirection direction, std::uint16_t index) {
  auto platform = acquire();
  return platform && platform->set_device(platform_direction(direction), index);
}

bool NativeAudioBackend::init(AudioDirection direction) {
  auto platform = acquire();
  return platform && platform->enable_direction(direction == AudioDirection::Output);
}

bool NativeAudioBackend::start(AudioDirection direction) {
  auto platform = acquire();
  return platform && platform->start_direction(direction == AudioDirection::Output);
}

bool NativeAudioBackend::stop(AudioDirection direction) {
  std::shared_ptr<rtc::native::PlatformAudio> platform;
  {
    std::lock_guard lock(mu_);
    platform = platform_;
  }
  // Does not acquire, so a stop never opens the platform; with nothing held here, it succeeds only
  // if the factory has no other holder.
  if (!platform) return free();
  return platform->stop_direction(direction == AudioDirection::Output);
}

bool NativeAudioBackend::release() {
  std::shared_ptr<rtc::native::PlatformAudio> platform;
  {
    std::lock_guard lock(mu_);
    platform.swap(platform_);
  }
  // Drops this reference before free() counts holders; a copy still used by a running call makes
  // the answer false.
  platform.reset();
  return free();
}

}  // namespace qev::app::devices
