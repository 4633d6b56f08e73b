#pragma once
// Small conversions of what the engine reports into the call service's
// records and the snapshot: the participant directory, the chat of a meeting
// recording, the unread counts of the contact items, the meeting-recordings
// list and the camera list.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/calls/peer_contacts.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/engine/events.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/media/camera.hpp"

namespace qev::app::calls {

// A display name for a recording: normalized, "Guest" when nothing remains.
std::string display_name_or_guest(std::string_view name);

// Stores every verified participant with an identity key (its card contact)
// under its id; never removes an entry.
void update_participant_directory(ParticipantDirectory& directory,
                                  std::span<const engine::ParticipantView> participants);

// A chat message of the call as the engine reports it.
struct CallChatMessage {
  std::string id;  // a UUID text
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::uint64_t offset_ns = 0;  // since the call's start
};

// The call start time plus the offset, in milliseconds, saturating at the
// largest signed 64-bit value.
std::int64_t chat_message_time(std::int64_t call_start_ms, std::uint64_t offset_ns);

// A message as a meeting recording keeps it.
struct RecordedChatMessage {
  std::string id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::int64_t at_ms = 0;
  bool operator==(const RecordedChatMessage&) const = default;
};

// The chat of a running meeting recording: keeps a message only when its
// time is not before the recording's start, its text is not blank and its id
// was not recorded before. Peers write the texts, and they end up in the
// recording's manifest (at most 1 MiB): once 1,000 messages or 200 KiB of
// text are kept, later messages are not.
class RecordingChat {
 public:
  static constexpr std::size_t kMessagesKept = 1000;
  static constexpr std::size_t kTextBytesKept = 200 * 1024;
  RecordingChat(std::int64_t start_ms, std::set<std::string> covered)
      : start_ms_(start_ms), covered_(std::move(covered)) {}
  bool running() const { return running_; }
  void stop() { running_ = false; }
  bool covers(const std::string& participant) const { return covered_.contains(participant); }
  // The participants whose messages are kept from now on (a resumed round's consenters).
  void cover(std::set<std::string> covered) { covered_ = std::move(covered); }
  bool add(RecordedChatMessage message);
  // A message was refused for want of room.
  bool full() const { return full_; }
  const std::vector<RecordedChatMessage>& messages() const { return messages_; }

 private:
  std::int64_t start_ms_;
  std::set<std::string> covered_;
  bool running_ = true;
  bool full_ = false;
  std::size_t text_bytes_ = 0;
  std::set<std::string> seen_;
  std::vector<RecordedChatMessage> messages_;
};

// Hands the messages of the local participant and of the covered ones to a
// running recording, with the local display name for own messages.
void record_chat_messages(RecordingChat* recording, std::span<const CallChatMessage> messages,
                          std::string_view own_id, std::string_view own_name,
                          std::int64_t call_start_ms);

// Sets each contact item's `unread` from the contact-chat unread map (0 when absent).
void apply_unread_counts(const std::map<std::string, std::uint32_t>& unread,
                         std::vector<forms::ContactItem>& items);

// Removes the meeting recording with this id from the snapshot and emits it
// (the revision is raised even when nothing matched).
void remove_meeting_recording_entry(surface::App& app, std::string_view recording_id);

// The cameras as device entries (listed cameras are available).
std::vector<forms::DeviceEntry> camera_list_entries(std::span<const media::CameraDevice> cameras);

}  // namespace qev::app::calls
