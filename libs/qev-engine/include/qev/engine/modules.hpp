#pragma once
// The feature modules of a session (share, chat, files, annotation) and the
// dispatch that steps them. A module never touches a link, a channel or the
// application: it reads the session through a `ModuleHost`, asks for
// deliveries with `PeerAction`s and reports by pushing events into its step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qev/core/settings.hpp"
#include "qev/engine/command.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/local_media.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/rtc/error.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {

using ChannelKind = rtc::ChannelKind;
using ModuleBytes = std::vector<std::uint8_t>;

namespace notice {
// The session removed the peer's link; every module forgets the peer.
struct PeerLeft {};
// The roster listed a new peer (or one whose link had ended) and the session started its link.
struct Joined {};
// The peer's hello of the current version arrived, with its capabilities.
struct Hello {
  proto::Caps caps;
};
// The peer asked for the state of every feature again.
struct Resync {};
struct ChannelState {
  bool open = false;
  ChannelKind kind = ChannelKind::Ctl;
};
struct LinkState {
  std::uint8_t state = 0;
};
struct ModuleNotice {};
struct BufferedLow {
  ChannelKind kind = ChannelKind::Ctl;
};
struct TransferReport {
  std::array<std::uint8_t, 16> transfer{};
  std::uint64_t value = 0;
  std::uint8_t status = 0;
};
// Share module only.
struct ControlGateClosed {};
// Share module only.
struct ShareReport {
  std::uint64_t value = 0;
  std::uint32_t detail = 0;
};
}  // namespace notice

// One notice about one peer, shown to the four modules in a fixed order.
struct PeerNotice {
  std::string peer;
  std::variant<notice::PeerLeft, notice::ChannelState, notice::LinkState, notice::ModuleNotice,
               notice::BufferedLow, notice::TransferReport, notice::ControlGateClosed,
               notice::ShareReport, notice::Joined, notice::Hello, notice::Resync>
      what;

  bool peer_left() const { return std::holds_alternative<notice::PeerLeft>(what); }
};

// What a module asks the session to deliver to one peer.
namespace module_action {
// On the peer's Ctl channel; "control.revoked" goes through the link's revocation.
struct Ctl {
  proto::CtlMessage message;
};
// A ready-made link command, passed through unchanged.
struct Link {
  PeerCommand command;
};
struct Data {
  ChannelKind kind = ChannelKind::Ptr;
  ModuleBytes bytes;
};
// An encoded remote-input frame for the Control channel; only `try_send` delivers it.
// The stream (generation, share id) lets the link coalesce and block it.
struct Input {
  ModuleBytes frame;
  std::uint64_t generation = 0;
  std::uint32_t share_id = 0;
  std::uint8_t kind = 0;
};
}  // namespace module_action
using PeerAction = std::variant<module_action::Ctl, module_action::Link, module_action::Data,
                                module_action::Input>;

// The session as a module sees it. Peer lists are owned copies in ascending id order.
class ModuleHost {
 public:
  virtual ~ModuleHost() = default;
  virtual session::SessionTime now() const = 0;
  virtual const std::string& local_id() const = 0;
  // Peers that are not closing.
  virtual std::vector<std::string> live_peers() const = 0;
  // Live peers whose Ctl channel is open.
  virtual std::vector<std::string> ctl_peers() const = 0;
  // False for an unknown or closing peer.
  virtual bool channel_open(const std::string& peer, ChannelKind kind) const = 0;
  virtual std::optional<proto::Caps> peer_caps(const std::string& peer) const = 0;
  virtual bool control_allowed() const = 0;
  // A saved contact's name for a verified peer, else the announced one, else the peer record's.
  virtual std::optional<std::string> display_name(const std::string& peer) const = 0;
  virtual std::shared_ptr<rtc::RtcPeer> peer_connection(const std::string& peer) const = 0;
  // The bytes queued on the peer's File channel; nothing without a connection or reading.
  virtual std::optional<std::uint64_t> file_buffered(const std::string& peer) const {
    const auto connection = peer_connection(peer);
    if (!connection) return std::nullopt;
    auto amount = connection->buffered_amount(ChannelKind::File);
    if (!amount.ok()) return std::nullopt;
    return *amount;
  }
  virtual std::shared_ptr<rtc::RtcFactory> rtc_factory() const = 0;
  virtual std::shared_ptr<LocalMedia> local_audio() const = 0;
  // Dropped without a report for an unknown or closing peer; `Input` is always dropped.
  virtual void send(const std::string& peer, PeerAction action) = 0;
  // `Input` only when the link queues it at once (the result); anything else goes to `send` (true).
  virtual bool try_send(const std::string& peer, PeerAction action) = 0;
  // Nothing when queued on the File channel; the frame back when the peer cannot take it.
  virtual std::optional<ModuleBytes> send_file_frame(const std::string& peer,
                                                     ModuleBytes frame) = 0;
  virtual void renegotiate(const std::string& peer) = 0;
};

// What one module operation gets besides its input: the host and the step's events.
template <class Event>
struct ModuleStep {
  ModuleHost& host;
  std::vector<Event>& events;

  void push(Event e) { events.push_back(std::move(e)); }
};

// The common shape of the four modules; every operation runs on the session task.
template <class Event, class Command>
class SessionModule {
 public:
  using EventType = Event;
  using Step = ModuleStep<Event>;

  virtual ~SessionModule() = default;
  virtual void on_peer_notice(Step& step, const PeerNotice& notice) = 0;
  virtual void on_command(Step& step, const Command& command) = 0;
  virtual void on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) = 0;
  virtual void on_tick(Step& step) = 0;
  // A frame of the module's binary channel, as the peer sent it (outside input).
  virtual void on_channel_data(Step&, const std::string&, ModuleBytes) {}
  // When `on_tick` is due next.
  virtual std::optional<session::SessionTime> next_deadline() const = 0;
};

// The share module reports session events itself; files and annotation report
// their own records, carried as module payloads.
using ShareModuleSlot = SessionModule<SessionEvent, ShareCommand>;
using FilesModuleSlot = SessionModule<ModulePayload, FilesCommand>;
using AnnotationModuleSlot = SessionModule<ModulePayload, AnnotationCommand>;

// The modules the caller of a session start brings. An empty slot refuses its
// commands as an unavailable feature and ignores its peers' messages.
struct SessionModules {
  std::optional<core::FileSettings> files;
  std::unique_ptr<ShareModuleSlot> share;
  std::unique_ptr<FilesModuleSlot> transfers;
  std::unique_ptr<AnnotationModuleSlot> annotation;

  static SessionModules make(std::optional<core::FileSettings> files) {
    SessionModules m;
    m.files = std::move(files);
    return m;
  }
};

// The modules of an application's session: share, files (receiving only
// with a receive folder) and annotation. Received files are marked as
// downloaded from `received_origin` (a URL naming where they came from).
SessionModules feature_modules(std::optional<core::FileSettings> files,
                               std::string received_origin = "qev:transfer");

// Which module a control message belongs to; nothing for the session's own kinds.
enum class ModuleSlot : std::uint8_t { Share = 0, Chat = 1, Files = 2, Annotation = 3 };
std::optional<ModuleSlot> module_of(proto::CtlKind kind);
// The module that reads a binary channel; nothing for Ctl (decoded as control messages).
std::optional<ModuleSlot> module_of(ChannelKind kind);

// Runs one module operation and appends its events, wrapped, to the session's
// queue in push order. A step that pushes nothing allocates nothing.
template <class Module, class Wrap, class Operation>
void collect_step_actions(Module& module, Operation&& operation, ModuleHost& host,
                          std::vector<SessionEvent>& out, Wrap&& wrap) {
  using Event = typename Module::EventType;
  std::vector<Event> events;
  ModuleStep<Event> step{host, events};
  std::invoke(std::forward<Operation>(operation), module, step);
  if (events.empty()) return;
  if (out.capacity() - out.size() < events.size())
    out.reserve(std::max(out.size() + events.size(), 2 * out.capacity()));
  for (Event& e : events) out.push_back(wrap(std::move(e)));
}

}  // namespace qev::engine
