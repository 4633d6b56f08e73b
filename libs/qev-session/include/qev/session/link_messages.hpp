#pragma once
// What travels between the session and one peer link: the commands the
// session posts (`PeerCommand`) and the reports the link sends back
// (`PeerLinkEvent` inside a `PeerLinkReport`). The variant indexes are fixed:
// both sides switch on them.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev/proto/ctl.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/rtc/error.hpp"
#include "qev/session/link_epoch.hpp"
#include "qev/session/recovery.hpp"

namespace qev::session {

using Bytes = std::vector<std::uint8_t>;

// A verified remote offer or answer as the session hands it over.
struct RemoteDescriptionRecord {
  std::string sender;
  std::string key;  // the sender's public key text
  std::string sdp;
  proto::DescriptionKind kind = proto::DescriptionKind::Offer;
};

// Set by a feature that takes back a message it posted.
struct WithdrawnFlag {
  std::mutex mu;
  bool withdrawn = false;
};

// Bytes of file frames handed to a link and not yet given to its File channel.
struct FileSendBudget {
  std::mutex mu;
  std::uint64_t in_flight = 0;
};

// The share of one frame in the budget; gives it back when released armed.
class FileSendPermit {
 public:
  FileSendPermit(std::shared_ptr<FileSendBudget> budget, std::uint64_t length)
      : budget_(std::move(budget)), length_(length) {}
  FileSendPermit(FileSendPermit&& other) noexcept
      : budget_(std::move(other.budget_)), length_(other.length_) {}
  FileSendPermit& operator=(FileSendPermit&& other) noexcept;
  ~FileSendPermit();
  // With the budget's lock held by the caller: gives the bytes back and disarms.
  void settle_locked();
  FileSendBudget* budget() const { return budget_.get(); }

 private:
  std::shared_ptr<FileSendBudget> budget_;  // null once disarmed
  std::uint64_t length_ = 0;
};

struct PeerCommand {
  struct RemoteDescription {
    RemoteDescriptionRecord record;
  };
  struct RemoteCandidate {
    proto::IceCandidate candidate;
  };
  struct RenegotiationRequested {};
  struct SendCtl {
    proto::CtlMessage message;
  };
  struct SendCtlUnlessWithdrawn {
    proto::CtlMessage message;
    std::shared_ptr<WithdrawnFlag> withdrawn;
  };
  struct RevokeControl {
    std::uint32_t share_id = 0;
    std::uint32_t incarnation = 0;
    std::uint64_t generation = 0;
  };
  struct OpenControlChannel {
    std::uint32_t incarnation = 0;
  };
  struct SendData {
    Bytes data;
    rtc::ChannelKind kind = rtc::ChannelKind::Ptr;
  };
  struct SendFileFrame {
    Bytes frame;
    rtc::ChannelKind kind = rtc::ChannelKind::File;
    FileSendPermit permit;
  };
  struct NegotiationNeeded {};
  struct Resync {};
  struct RefreshCameraSender {};
  struct Close {};

  using Value = std::variant<RemoteDescription, RemoteCandidate, RenegotiationRequested, SendCtl,
                             SendCtlUnlessWithdrawn, RevokeControl, OpenControlChannel, SendData,
                             SendFileFrame, NegotiationNeeded, Resync, RefreshCameraSender, Close>;
  Value value;
};

struct PeerLinkEvent {
  struct HealthChanged {
    LinkHealth health;
  };
  struct ChannelState {
    bool open = false;
    rtc::ChannelKind kind = rtc::ChannelKind::Ctl;
  };
  struct ChannelData {
    Bytes data;
    bool binary = false;
    // The connection's control-path flag; absent without a connection.
    std::shared_ptr<std::atomic<bool>> control_closed;
    rtc::ChannelKind kind = rtc::ChannelKind::Ctl;
  };
  struct ChannelWritable {
    rtc::ChannelKind kind = rtc::ChannelKind::Ctl;
  };
  struct FileChunkSent {
    std::array<std::uint8_t, 16> transfer{};
    std::uint64_t length = 0;
    bool sent = false;
  };
  struct ControlInputDropped {
    std::uint64_t generation = 0;
    std::uint32_t share_id = 0;
  };
  struct PeerFailed {
    std::uint8_t code = 0;
  };
  struct Rebuilt {};
  // The connection runs on a description verified under `key`: after the
  // remote rebuilt, or after a rebuild of ours the session may have heard of
  // only after it verified that description.
  struct RemoteRestarted {
    Bytes key;
  };
  struct PathKind {
    bool relay = false;
  };
  struct SendersReduced {};
  struct MediaNotice {
    bool second = false;
    AudioEpoch epoch;
  };
  struct Quality {
    std::uint8_t level = 255;
  };
  struct LinkClosed {};

  using Value = std::variant<HealthChanged, ChannelState, ChannelData, ChannelWritable, FileChunkSent,
                             ControlInputDropped, PeerFailed, Rebuilt, RemoteRestarted, PathKind,
                             SendersReduced, MediaNotice, Quality, LinkClosed>;
  Value value;
};

inline constexpr std::uint8_t kQualityUnknown = 255;

struct PeerLinkReport {
  std::string peer_id;
  PeerLinkEvent event;
  std::uint64_t link_number = 0;
  std::uint32_t incarnation = 0;
};

}  // namespace qev::session
