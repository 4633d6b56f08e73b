// Data-channel intake: every frame passes the peer's rate window before any
// decoding; refused and malformed frames count as strikes, and a peer with
// 100 strikes within 10 s is closed for a protocol violation.
#include <string_view>

#include "qev/log/log.hpp"
#include "qev/proto/input.hpp"
#include "session.hpp"

namespace qev::engine::impl {

bool StrikeWindow::strike(SessionTime now) {
  if (flagged) return false;
  while (!times.empty() && session::elapsed_since(times.front(), now) >= kStrikeWindow) times.pop_front();
  times.push_back(now);
  if (times.size() < kStrikeLimit) return false;
  flagged = true;
  times.clear();
  return true;
}

namespace {

// The index of a kind's rate window; File frames have none.
std::optional<std::size_t> window_of(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Ctl: return 0;
    case ChannelKind::Ptr: return 1;
    case ChannelKind::Control: return 2;
    case ChannelKind::File: break;
  }
  return std::nullopt;
}

enum class Admission : std::uint8_t { Deliver, Drop, Fault };

std::string_view chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void EngineSession::on_channel_data(const std::string& id, peer_ev::Message m, std::uint32_t epoch) {
  const SessionTime t = now();
  auto& counters = *context_->counters;
  const auto window = window_of(m.kind);

  Admission admission = Admission::Drop;
  if (auto* listed = roster_.find(id)) {
    StrikeWindow& strikes = strikes_[id];
    if (strikes.flagged) admission = Admission::Drop;
    else if (!window || listed->windows[*window].admit(t)) admission = Admission::Deliver;
    else admission = strikes.strike(t) ? Admission::Fault : Admission::Drop;
  } else if (auto it = peers_.find(id); it != peers_.end() && it->second.link && !it->second.link_gone) {
    // A peer the server no longer lists: its own windows, no strikes.
    if (!window || it->second.windows[*window].admit(t)) admission = Admission::Deliver;
  }

  if (admission != Admission::Deliver) {
    counters[5].fetch_add(1);
    if (m.kind == ChannelKind::Ctl || m.kind == ChannelKind::Control) {
      // A refused control path stops the peer's remote input; the worker closes its channel.
      if (m.gate) m.gate->exchange(true);
      if (auto it = peers_.find(id); it != peers_.end()) it->second.control_open = false;
      dirty_ = true;
    }
    if (admission == Admission::Fault) close_peer_for_fault(id, PeerFault::ProtocolViolation);
    return;
  }

  bool malformed = false;
  switch (m.kind) {
    case ChannelKind::Ptr:
    case ChannelKind::File:
      break;
    case ChannelKind::Control:
      if (!m.gate || m.gate->load()) return;  // remote input already stopped: no count
      malformed = !m.binary || !proto::ControlInputFrame::decode(chars(m.bytes)).ok();
      break;
    case ChannelKind::Ctl: {
      if (m.binary) {
        malformed = true;
        break;
      }
      auto decoded = proto::CtlMessage::decode(chars(m.bytes));
      if (!decoded.ok()) {
        malformed = true;
        break;
      }
      if (!decoded->has_value()) {
        counters[7].fetch_add(1);
        return;
      }
      on_ctl(id, std::move(**decoded), epoch);
      return;
    }
  }
  if (!malformed) return;
  counters[6].fetch_add(1);
  QEV_DEBUG(kTarget).text("peer", id).text("channel", rtc::text(m.kind)).msg("a malformed data-channel message");
  if (!roster_.find(id)) return;
  if (strikes_[id].strike(t)) close_peer_for_fault(id, PeerFault::ProtocolViolation);
}

}  // namespace qev::engine::impl
