#pragma once
// The writers of the snapshot's sections. Each section writer appends exactly
// one member (its key and its value) to the open snapshot object, straight
// into the writer's buffer: members in declared order, every member present,
// an absent value as null, NaN and infinite numbers as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qev/core/settings.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/forms/write.hpp"

namespace qev::forms {

// ---- members of the open snapshot object ----

// "settings": the twelve fixed sections, then the extra entries in byte
// order of their keys, without those with secret-like names at any depth.
void write_settings(JsonWriter& w, const core::Settings& settings);
void write_join(JsonWriter& w, const JoinSnapshot& join);
void write_status(JsonWriter& w, const StatusSnapshot& status);
void write_signaling(JsonWriter& w, const SignalingSnapshot& signaling);
void write_me(JsonWriter& w, const ParticipantSnapshot& me);
void write_roster(JsonWriter& w, std::span<const ParticipantSnapshot> roster);
void write_devices(JsonWriter& w, const DevicesSnapshot& devices);
void write_media(JsonWriter& w, const MediaSnapshot& media);
void write_share(JsonWriter& w, const ShareSnapshot& share);
void write_reactions(JsonWriter& w, const ReactionsSnapshot& reactions);
void write_door(JsonWriter& w, const DoorSnapshot& door);
void write_contacts(JsonWriter& w, const ContactsSnapshot& contacts);
void write_contact_chats(JsonWriter& w, const ContactChatsSnapshot& chats);
void write_identity(JsonWriter& w, const IdentitySnapshot& identity);
void write_calendar(JsonWriter& w, const CalendarSnapshot& calendar);
void write_chat(JsonWriter& w, const ChatSnapshot& chat);
void write_transfers(JsonWriter& w, std::span<const TransferSnapshot> transfers);
// null when there is no consent round.
void write_recording_consent(JsonWriter& w, const std::optional<RecordingConsentSnapshot>& consent);
void write_meeting_recordings(JsonWriter& w, std::span<const MeetingRecordingSnapshot> recordings);
void write_curtain(JsonWriter& w, const CurtainSnapshot& curtain);
void write_updates(JsonWriter& w, const UpdatesSnapshot& updates);
void write_errors(JsonWriter& w, const ErrorBoard& errors);

// ---- members shared by several records ----

// A member `key` of the open `capture` object of the shell.
void write_capture_protection(JsonWriter& w, std::string_view key, CaptureProtection value);
// The member "colour" of a person record.
void write_colour(JsonWriter& w, std::uint8_t colour);
// The members "dir" and "state" of a chat entry (snapshot and history file).
void write_chat_entry_dir(JsonWriter& w, ChatEntryDir dir);
void write_chat_entry_state(JsonWriter& w, ChatEntryState state);

// ---- values ----

JsonWriter& write_json(JsonWriter& w, const ParticipantSnapshot& participant);
JsonWriter& write_json(JsonWriter& w, const KnockEntry& knock);
JsonWriter& write_json(JsonWriter& w, const DeviceEntry& device);
JsonWriter& write_json(JsonWriter& w, const DevicePermissions& permissions);
JsonWriter& write_json(JsonWriter& w, const ChatEntry& entry);
JsonWriter& write_json(JsonWriter& w, const AppIdentity& app);
// RFC 3339 in UTC to the second, "Z" at the end; clamped to years 0000..9999.
JsonWriter& write_json(JsonWriter& w, DateTime at);

}  // namespace qev::forms
