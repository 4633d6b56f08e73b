#pragma once
// Chat sessions on the engine: each start joins a room as a session of the
// contact-chat kind, and a forwarder hands its events to the service as
// requests until the session ends.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qev/app/contact_chat/service.hpp"
#include "qev/core/settings.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/rtc/peer.hpp"

namespace qev::app::contact_chat {

inline constexpr std::string_view kNoPersonalRoom = "Der persönliche Raum ist nicht verfügbar.";
inline constexpr std::string_view kConnectionLimit =
    "Bitte starte Qev neu. Die Medien-Engine hat ihre Verbindungsgrenze erreicht.";
inline constexpr std::string_view kNoMediaEngine = "Der Anrufdienst ist noch nicht bereit.";
inline constexpr std::uint64_t kRetainedConnectionLimit = 512;

// What every chat session starts with, read when a session starts.
struct ChatSessionContext {
  core::Settings settings;
  std::string display_name;
  std::string app_version;
  std::optional<std::string> own_room;  // the personal room's code
  // Why the personal room could not be read: the door session's refusal, a
  // contact session starts without the door link.
  std::optional<std::string> own_room_error;
  std::optional<std::string> turn_credential;
  std::vector<std::pair<std::string, std::string>> contacts;  // (identity, name)
  std::shared_ptr<const crypto::IdentityKey> contact_signer;
  // The own room code is shared with a contact only while the door is on.
  bool door_enabled = false;
};

// Every reading below is blocking and runs on the blocking pool.
struct EngineSessionDeps {
  boost::asio::any_io_executor executor;
  // The session context, or the text of why it cannot be read.
  std::function<tavro::support::Result<ChatSessionContext, std::string>()> context;
  // The contact's personal room code; none when the contact is not stored.
  std::function<std::optional<std::string>(const StoredContact&)> contact_room;
  // Where a session receives and stages files (a fresh folder each time), or
  // the text of why there is none; without it sessions take no files.
  std::function<tavro::support::Result<SessionFiles, std::string>(const core::Settings&)>
      receive_folders;
  // The media engine, shared with calls (made under their lock), or the text
  // why there is none.
  std::function<tavro::support::Result<std::shared_ptr<rtc::RtcFactory>, std::string>()> factory;
  // Made on the executor when absent.
  std::shared_ptr<engine::SignalingConnector> connector;
  std::shared_ptr<engine::PeerLinkStarter> peer_links;
  std::shared_ptr<engine::EngineClock> clock;  // the sessions' clock; the real one when absent
};

class EngineSessionStarter final : public SessionStarter {
 public:
  explicit EngineSessionStarter(EngineSessionDeps deps);
  // Where the sessions' events go: the service's handle, held weakly so that
  // a running session never keeps the service's queue open. Set before the
  // service runs.
  void deliver_to(std::weak_ptr<ContactChatsHandle> service);
  tavro::support::Result<std::shared_ptr<PreparedStart>, std::string> prepare(
      std::optional<StoredContact> contact) override;
  tavro::support::Result<StartedSession, std::string> start(
      std::uint64_t number, std::shared_ptr<PreparedStart> prepared) override;

 private:
  EngineSessionDeps deps_;
  std::weak_ptr<ContactChatsHandle> service_;
};

}  // namespace qev::app::contact_chat
