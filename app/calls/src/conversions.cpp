/*
 * Call data is turned here into what the app shows or records, such as names, chat times, unread
 * counts and device entries. Chat for a recording is first chosen by sender in
 * record_chat_messages, and RecordingChat then keeps it within limits on count and bytes.
 */
#include "qev/app/calls/conversions.hpp"

#include <algorithm>
#include <limits>

#include "qev/app/surface/app_state.hpp"
#include "qev/core/ids.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::calls {

std::string display_name_or_guest(std::string_view name) {
  std::string n = core::normalize_display_name(name);
  return n.empty() ? std::string("Guest") : n;
}

void update_participant_directory(ParticipantDirectory& directory,
                                  std::span<const engine::ParticipantView> participants) {
  for (const auto& p : participants) {
    // Anyone unverified or without a contact card is skipped, and an entry already in the
    // directory stays as it was.
    if (!p.verified || !p.card_contact) continue;
    directory[p.id] = DirectoryEntry{*p.card_contact, display_name_or_guest(p.name)};
  }
}

std::int64_t chat_message_time(std::int64_t call_start_ms, std::uint64_t offset_ns) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto offset_ms = static_cast<std::int64_t>(offset_ns / 1'000'000);  // below 2^45
  // Compared by subtraction because the sum could overflow. A start of 1000 and an offset of
  // 2'500'000 ns give 1002.
  if (call_start_ms > kMax - offset_ms) return kMax;
  return call_start_ms + offset_ms;
}

bool RecordingChat::add(RecordedChatMessage message) {
  if (!running_ || message.at_ms < start_ms_) return false;
  if (tavro::support::trim_white_space(message.text).empty()) return false;
  // The same list may be passed again without doubles. A refused message is not marked as seen, so
  // it can be offered again.
  if (seen_.contains(message.id)) return false;
  // text_bytes_ stays within the limit, so the subtraction cannot go below zero. With 10 bytes
  // left, 11 are refused and full_ is set, yet a later text of 5 still fits.
  if (messages_.size() >= kMessagesKept || message.text.size() > kTextBytesKept - text_bytes_) {
    full_ = true;
    return false;
  }
  seen_.insert(message.id);
  text_bytes_ += message.text.size();
  messages_.push_back(std::move(message));
  return true;
}

void record_chat_messages(RecordingChat* recording, std::span<const CallChatMessage> messages,
                          std::string_view own_id, std::string_view own_name,
                          std::int64_t call_start_ms) {
  if (!recording || !recording->running()) return;
  for (const auto& m : messages) {
    const bool own = m.sender_id == own_id;
    if (!own && !recording->covers(m.sender_id)) continue;
    recording->add({m.id, m.sender_id,
                    display_name_or_guest(own ? own_name : std::string_view(m.sender_name)), m.text,
                    chat_message_time(call_start_ms, m.offset_ns)});
  }
}

void apply_unread_counts(const std::map<std::string, std::uint32_t>& unread,
                         std::vector<forms::ContactItem>& items) {
  for (auto& item : items) {
    auto it = unread.find(item.id);
    // A contact missing from the map is set to 0, which clears an old count.
    item.unread = it == unread.end() ? 0 : it->second;
  }
}

void remove_meeting_recording_entry(surface::App& app, std::string_view recording_id) {
  auto state = app.managed().get<state::AppState>();
  if (!state) return;
  app.events().emit_snapshot(state->update([&](state::AppSnapshot& s) {
    std::erase_if(s.meeting_recordings, [&](const auto& r) { return r.id == recording_id; });
  }));
}

std::vector<forms::DeviceEntry> camera_list_entries(std::span<const media::CameraDevice> cameras) {
  std::vector<forms::DeviceEntry> out;
  out.reserve(cameras.size());
  for (const auto& c : cameras) out.push_back({c.id, c.label, true});
  return out;
}

}  // namespace qev::app::calls
