#pragma once
// The road from a join to a running session: the clear that makes room for a
// new call attempt, the start with its steps and its supersede checks, the
// undo of a failed start, and the folders and profile of a call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/failures.hpp"
#include "qev/core/invite.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::rtc::native {
class NativeRtcFactory;
}

namespace qev::app::calls {

using Generation = tavro::support::Result<std::uint64_t, std::string>;

inline constexpr std::string_view kAudioShutdownRefusal = kAudioShutdownText;
inline constexpr std::string_view kCallRunning = "Bitte zuerst das laufende Gespräch verlassen.";
inline constexpr std::string_view kDoorNotReady = "Der Türdienst ist noch nicht bereit.";
inline constexpr std::string_view kContactsBusy =
    "Auf die Kontaktdaten wird gerade zugegriffen. Bitte danach erneut versuchen.";

// The call configuration that travels through a start.
struct JoinProfile {
  std::string code;
  core::Settings settings;
  std::string display_name;
  std::string app_version;
  std::vector<std::pair<std::string, std::string>> contacts;
  std::optional<std::string> turn_credential;
  std::shared_ptr<const crypto::IdentityKey> identity;
  engine::GivenAudioTrack audio_track;
  std::optional<CallFileContext> files;
  std::uint64_t connection_limit = 512;
  bool muted_at_start = false;
  bool fresh_adhoc = false;
};

// The microphone permission service. Holding `lock` keeps its own lock.
struct MicrophoneAnswer {
  // The state, or the error kind (0 test environment, 1 unavailable, 2 no camera).
  tavro::support::Result<forms::PermissionState, std::uint8_t> state;
  std::shared_ptr<void> lock;
};
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual boost::asio::awaitable<MicrophoneAnswer> request_microphone() = 0;
};
// The text of a permission failure kind (0 test environment, 1 unavailable, 2 no camera).
std::string_view permission_error_text(std::uint8_t kind);
// Linux asks nobody for the microphone: granted, but refused in the
// isolated test environment (real devices off).
std::shared_ptr<Permissions> system_permissions(const media::EnvSource& env);

// The stored credentials of a call, with the store's revision at the read.
struct CallCredentials {
  std::vector<std::pair<std::string, std::string>> contacts;
  std::optional<std::string> turn_credential;
  std::shared_ptr<const crypto::IdentityKey> identity;
  std::uint64_t revision = 0;
};
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // Blocking: one consistent read, or the store's text.
  virtual tavro::support::Result<CallCredentials, std::string> read() = 0;
  // The store's revision now; nothing when the store is not usable.
  virtual std::optional<std::uint64_t> revision() = 0;
  // Its contact data is being accessed.
  virtual bool busy() = 0;
};

// The door's answer to a call attempt: a failure text, or the ad-hoc room it
// made for this attempt (if any). A closed reply is the door not being ready.
class DoorPause {
 public:
  virtual ~DoorPause() = default;
  virtual boost::asio::awaitable<
      tavro::support::Result<std::optional<PendingAdhocRoom>, std::string>>
  pause_for_join(std::string generation) = 0;
};

// The contacts service as a call attempt makes it step aside: while the
// snapshot shows that attempt joining, its revision moves on (a running status
// refresh is stale) and the contacts section is stored after the refresh's end.
class ContactsStepAside {
 public:
  virtual ~ContactsStepAside() = default;
  virtual boost::asio::awaitable<void> step_aside_for_call(std::string generation) = 0;
};

// The receive folder and the file limits of a call (a fresh call folder each time).
tavro::support::Result<CallFileContext, std::string> received_files_dir(
    const media::EnvSource& env, const core::Settings& settings);
// Where call data (recordings) goes: QEV_DATA_DIR/Documents/Qev, else the
// Documents folder's Qev; nothing when neither can be found.
std::optional<std::filesystem::path> call_data_dir(const media::EnvSource& env);
// An XDG user folder ("DOWNLOAD", "DOCUMENTS") from user-dirs.dirs, else
// $HOME/<fallback>; nothing without HOME.
std::optional<std::filesystem::path> xdg_user_dir(const media::EnvSource& env, std::string_view key,
                                                  std::string_view fallback);
// Milliseconds since 1970, nothing before it.
std::optional<std::uint64_t> unix_millis_now();

JoinProfile join_profile(surface::App& app, std::string code);

// The new generation, or a refusal (the snapshot shows "joining" once it passed).
boost::asio::awaitable<Generation> clear_for_new_call(std::shared_ptr<Calls> calls,
                                                      surface::App& app,
                                                      std::optional<core::InviteCode> code);
// Success also when superseded; the failure text for this generation otherwise.
boost::asio::awaitable<Outcome> start_call(std::shared_ptr<Calls> calls, surface::App& app,
                                           JoinProfile profile, std::uint64_t generation);
// Undoes a start that failed for `generation` (nothing when it was superseded).
boost::asio::awaitable<Outcome> release_call_media(std::string text, std::shared_ptr<Calls> calls,
                                                   surface::App& app, std::uint64_t generation);
// The clear, the profile and the start for a room code.
boost::asio::awaitable<Outcome> join_room(surface::App& app, core::InviteCode code);

// The process's native media engine, made on first use, under the Calls lock
// the caller holds; the text when it cannot be made.
tavro::support::Result<std::shared_ptr<rtc::RtcFactory>, std::string> ensure_native_media_engine(
    Calls& calls, CallState& state, const media::EnvSource& env);

inline constexpr std::string_view kConnectionLimitText =
    "Bitte starte Qev neu. Die Medien-Engine hat ihre Verbindungsgrenze erreicht.";
// Nothing, or the connection-limit text when the engine holds `limit` connections or more.
Outcome check_engine_capacity(const rtc::RtcFactory& factory, std::uint64_t limit);

// The product's makers: the native factory, its device microphone and the session start.
CallDeps native_call_deps(boost::asio::any_io_executor executor);
// The call's device microphone in `track`, disabled when the call starts muted.
// The native factory it came from; none for another factory, or with the
// factory's error in `track`.
rtc::native::NativeRtcFactory* make_device_microphone(rtc::RtcFactory& factory, bool muted,
                                                      engine::GivenAudioTrack& track);

}  // namespace qev::app::calls
