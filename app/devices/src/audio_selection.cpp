/*
 * Checks a stored audio choice against the device ids at hand and, when that device is gone,
 * yields the sentinel for the system default in its place. The patch function runs this check for
 * input and output separately, and a side left as nullopt needs no change. Nothing here writes
 * settings; the results are only returned.
 */
#include "qev/app/devices/audio_selection.hpp"

#include <algorithm>

#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {

AudioResolution resolve_audio_selection(std::string_view choice, std::string_view sentinel,
                                        const std::vector<std::string>& ids) {
  // With ids {"a"}, the choice "b" yields {sentinel, true}. The sentinel itself passes with false
  // even when ids is empty.
  if (choice == sentinel || std::find(ids.begin(), ids.end(), choice) != ids.end())
    return {std::string(choice), false};
  return {std::string(sentinel), true};
}

InputDevice resolve_audio_input(std::string_view stored) {
  if (stored == media::kAudioInputSystemDefault) return {std::string(stored), std::nullopt};
  return {std::string(stored), std::string(stored)};
}

namespace {

std::optional<std::string> fallback_for(std::string_view stored, std::string_view sentinel,
                                        const std::vector<std::string>& ids,
                                        const std::vector<forms::DeviceEntry>& shown) {
  if (!resolve_audio_selection(stored, sentinel, ids).fell_back) return std::nullopt;
  // The shown snapshot has the last word: an entry with the stored id that is marked available
  // keeps the choice although ids lacks it. An entry that is listed but unavailable does not.
  const bool back = std::any_of(shown.begin(), shown.end(), [&](const forms::DeviceEntry& e) {
    return e.available && e.id == stored;
  });
  if (back) return std::nullopt;
  return std::string(sentinel);
}

}  // namespace

FallbackPatch audio_route_fallback_patch(std::string_view stored_in, std::string_view stored_out,
                                         const std::vector<std::string>& ids_in,
                                         const std::vector<std::string>& ids_out,
                                         const forms::DevicesSnapshot& shown) {
  return {fallback_for(stored_in, media::kAudioInputSystemDefault, ids_in, shown.audio_in),
          fallback_for(stored_out, media::kAudioOutputSystemDefault, ids_out, shown.audio_out)};
}

}  // namespace qev::app::devices
