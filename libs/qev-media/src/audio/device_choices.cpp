// Device lists, choices and device-module matching: pure over one snapshot.
#include <algorithm>
#include <cctype>
#include <limits>

#include "qev/media/audio_devices.hpp"

namespace qev::media {

namespace {

// Turns one endpoint snapshot into the entries of a device menu and maps a chosen entry back to an
// index in another module's name list. The snapshot becomes a list with a recommended id, the list
// then gets a system-default entry in front, and the matching functions compare outside ids or
// names with such a list. Nothing is kept between calls, and a missing or unlisted id gives an
// empty result, not an error.
const AudioEndpoint* find_endpoint(const EndpointSnapshot& s, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& e : s.endpoints)
    if (e.id == *id) return &e;
  return nullptr;
}

// A default id counts only while the snapshot lists it. A named client follows the console default
// alone, even a Bluetooth one; inputs otherwise end with nothing when every microphone is
// Bluetooth.
std::optional<std::string> recommend(const EndpointSnapshot& s, bool output) {
  if (s.client_named) {
    if (find_endpoint(s, s.console_default)) return s.console_default;
    return std::nullopt;
  }
  if (output) {
    if (find_endpoint(s, s.communications_default)) return s.communications_default;
    if (find_endpoint(s, s.console_default)) return s.console_default;
    return std::nullopt;
  }
  // Bluetooth microphones switch the headset into its low-quality profile.
  for (const auto* id : {&s.communications_default, &s.console_default}) {
    const auto* e = find_endpoint(s, *id);
    if (e && !e->bluetooth) return e->id;
  }
  for (const auto& e : s.endpoints)
    if (!e.bluetooth) return e.id;
  return std::nullopt;
}

}  // namespace

DeviceList device_list_from(const EndpointSnapshot& snapshot, bool output) {
  DeviceList list;
  list.devices.reserve(snapshot.endpoints.size());
  const auto& eps = snapshot.endpoints;
  for (const auto& e : eps) {
    // Endpoints that share a description (several "Null Output") are told
    // apart by their server name, which is unique.
    const bool shared = std::count_if(eps.begin(), eps.end(),
                                      [&](const AudioEndpoint& o) { return o.name == e.name; }) > 1;
    list.devices.push_back({e.id, shared ? e.name + " (" + e.id + ")" : e.name});
  }
  list.recommended = recommend(snapshot, output);
  return list;
}

tavro::support::Result<DeviceList, core::DeviceError> list_audio_endpoints(
    AudioEndpointService& service, bool output) {
  auto snapshot = service.list_endpoints(output);
  if (!snapshot) return tavro::support::err(std::move(snapshot).error());
  return device_list_from(*snapshot, output);
}

std::vector<DeviceEntry> audio_device_choices(const DeviceList& list, bool output) {
  std::string shown = "Aktuell";
  if (list.recommended) {
    for (const auto& d : list.devices) {
      if (d.id == *list.recommended) {
        shown = d.name;
        break;
      }
    }
  }
  std::vector<DeviceEntry> out;
  out.reserve(list.devices.size() + 1);
  out.push_back({std::string(output ? kAudioOutputSystemDefault : kAudioInputSystemDefault),
                 "Systemstandard (" + shown + ")"});
  out.insert(out.end(), list.devices.begin(), list.devices.end());
  return out;
}

// The result runs parallel to adm_ids. An id survives only when exactly one listed device carries
// it; unknown and duplicated ids leave an empty string in their place.
std::vector<std::string> match_adm_devices(const std::vector<std::string>& adm_ids,
                                           const DeviceList& list) {
  std::vector<std::string> out;
  out.reserve(adm_ids.size());
  for (const auto& id : adm_ids) {
    const auto n = id.empty() ? 0
                              : std::count_if(list.devices.begin(), list.devices.end(),
                                              [&](const DeviceEntry& d) { return d.id == id; });
    out.push_back(n == 1 ? id : std::string());
  }
  return out;
}

std::optional<std::uint16_t> find_device_index(const std::vector<std::string>& adm_names,
                                               const DeviceList& list, std::string_view id,
                                               bool skip_first) {
  const auto it = std::find_if(list.devices.begin(), list.devices.end(),
                               [&](const DeviceEntry& d) { return d.id == id; });
  if (it == list.devices.end()) return std::nullopt;
  // Equal names are told apart by order: rank counts the devices of this name before the wanted
  // one. With names {Default, USB, USB}, skip_first set and the second USB wanted, rank is 1:
  // index 1 uses it up and index 2 is returned.
  auto rank = std::count_if(list.devices.begin(), it,
                            [&](const DeviceEntry& d) { return d.name == it->name; });
  for (std::size_t i = skip_first ? 1 : 0; i < adm_names.size(); ++i) {
    if (adm_names[i] != it->name) continue;
    if (rank-- > 0) continue;
    // A larger index gives nothing, because the cast would wrap it to another device's number.
    if (i > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

bool bluetooth_bus(std::string_view name) {
  const auto starts = [&](std::string_view p) {
    return name.size() >= p.size() &&
           std::equal(p.begin(), p.end(), name.begin(), [](char a, char b) {
             // Only the name is lowered, so the prefixes must stay lower case; BTHENUM matches
             // bth. The cast keeps tolower defined for bytes above 127.
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("bth") || starts("bluez") || starts("bluetooth");
}

}  // namespace qev::media
