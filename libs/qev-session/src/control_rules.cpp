#include "qev/session/control_rules.hpp"

#include <algorithm>
#include <limits>

namespace qev::session {
namespace {

bool same_share(const CurrentShare& current, std::string_view sharer, std::uint32_t share_id) {
  return current && current->sharer == sharer && current->id == share_id;
}

proto::CtlMessage revoked(std::uint32_t share_id, std::uint64_t generation) {
  return proto::CtlMessage{proto::ControlRevoked{share_id, generation}};
}

bool contains(const std::vector<proto::Uuid>& ids, const proto::Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::optional<ControlSend> ControlRules::request_control(SessionTime now, std::string_view own_id,
                                                         const ShareKey& target,
                                                         const proto::Uuid& request_id) {
  if (target.sharer == own_id || request_id.is_nil() || outgoing || controlling || grant ||
      used_request_ids.size() >= kControlRequestIdLimit || contains(used_request_ids, request_id))
    return std::nullopt;
  used_request_ids.push_back(request_id);
  outgoing = OutgoingControlRequest{target.sharer, target.id, request_id,
                                    after(now, kControlRequestLifetime)};
  return ControlSend{target.sharer, proto::CtlMessage{proto::ControlRequest{target.id, request_id}}};
}

bool ControlRules::on_control_granted(SessionTime now, std::string_view own_id,
                                      const CurrentShare& current, std::string_view sender,
                                      const proto::Uuid& request_id, std::uint64_t generation,
                                      std::uint32_t share_id) {
  if (!same_share(current, sender, share_id) || sender == own_id || !outgoing ||
      outgoing->sharer != sender || outgoing->share_id != share_id ||
      outgoing->request_id != request_id || is_due(outgoing->deadline, now) || generation == 0 ||
      grant)
    return false;
  outgoing.reset();
  controlling = ActiveControl{std::string(sender), share_id, generation, 1,
                              after(now, kControlLifetime)};
  return true;
}

bool ControlRules::on_control_denied(SessionTime now, std::string_view own_id,
                                     const CurrentShare& current, std::string_view sender,
                                     std::uint32_t share_id, const proto::Uuid& request_id) {
  if (!same_share(current, sender, share_id) || sender == own_id || !outgoing ||
      outgoing->sharer != sender || outgoing->share_id != share_id ||
      outgoing->request_id != request_id || is_due(outgoing->deadline, now))
    return false;
  outgoing.reset();
  return true;
}

std::optional<ControlInputSend> ControlRules::send_input(SessionTime now, std::string_view own_id,
                                                         const CurrentShare& current,
                                                         const proto::ControlInput& input) {
  if (!input.validate().ok() || !controlling ||
      !same_share(current, controlling->sharer, controlling->share_id) ||
      current->sharer == own_id || is_due(controlling->deadline, now) ||
      controlling->next_sequence == std::numeric_limits<std::uint64_t>::max())
    return std::nullopt;
  const std::uint64_t sequence = controlling->next_sequence++;
  controlling->deadline = after(now, kControlLifetime);
  proto::ControlInputFrame frame;
  frame.shareId = controlling->share_id;
  frame.generation = controlling->generation;
  frame.sequence = sequence;
  frame.input = input;
  return ControlInputSend{controlling->sharer, std::move(frame)};
}

bool ControlRules::on_control_request(SessionTime now, std::string_view own_id,
                                      const CurrentShare& current, std::string_view sender,
                                      std::uint32_t share_id, const proto::Uuid& request_id) {
  if (!same_share(current, own_id, share_id) || sender == own_id || request_id.is_nil() || grant ||
      incoming || outgoing)
    return false;
  auto seen = seen_request_ids.find(sender);
  if (seen != seen_request_ids.end() &&
      (contains(seen->second, request_id) || seen->second.size() >= kControlRequestIdLimit))
    return false;
  if (seen == seen_request_ids.end()) seen = seen_request_ids.emplace(std::string(sender), std::vector<proto::Uuid>{}).first;
  seen->second.push_back(request_id);
  incoming = IncomingControlRequest{std::string(sender), std::string(own_id), share_id, request_id,
                                    after(now, kControlRequestLifetime)};
  return true;
}

const IncomingControlRequest* ControlRules::matching_incoming(SessionTime now,
                                                              std::string_view own_id,
                                                              const CurrentShare& current,
                                                              std::string_view requester,
                                                              const proto::Uuid& request_id) {
  if (!current || !incoming) return nullptr;
  if (is_due(incoming->deadline, now)) {
    incoming.reset();
    return nullptr;
  }
  if (incoming->requester != requester || incoming->request_id != request_id ||
      incoming->share_id != current->id || incoming->sharer != current->sharer ||
      current->sharer != own_id)
    return nullptr;
  return &*incoming;
}

std::optional<proto::CtlMessage> ControlRules::grant_control(SessionTime now,
                                                             std::string_view own_id,
                                                             const CurrentShare& current,
                                                             std::string_view requester,
                                                             const proto::Uuid& request_id) {
  const IncomingControlRequest* req = matching_incoming(now, own_id, current, requester, request_id);
  if (!req || generation_counter == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++generation_counter;
  grant = ControlGrant{GrantPhase::Granted, 0,          req->requester,     current->sharer,
                       current->id,         request_id, generation_counter, after(now, kControlLifetime)};
  incoming.reset();
  return proto::CtlMessage{proto::ControlGranted{grant->share_id, request_id, grant->generation}};
}

std::optional<proto::CtlMessage> ControlRules::deny_control(SessionTime now,
                                                            std::string_view own_id,
                                                            const CurrentShare& current,
                                                            std::string_view requester,
                                                            const proto::Uuid& request_id) {
  if (!matching_incoming(now, own_id, current, requester, request_id)) return std::nullopt;
  incoming.reset();
  return proto::CtlMessage{proto::ControlDenied{current->id, request_id}};
}

std::optional<proto::CtlMessage> ControlRules::on_control_cancel(std::string_view own_id,
                                                                 const CurrentShare& current,
                                                                 std::string_view sender,
                                                                 std::uint32_t share_id,
                                                                 const proto::Uuid& request_id) {
  if (!same_share(current, own_id, share_id) || sender == own_id) return std::nullopt;
  if (incoming && incoming->requester == sender && incoming->share_id == share_id &&
      incoming->sharer == own_id && incoming->request_id == request_id) {
    incoming.reset();
    return std::nullopt;
  }
  if (grant && grant->controller == sender && grant->share_id == share_id &&
      grant->sharer == own_id && grant->request_id == request_id) {
    const auto message = revoked(grant->share_id, grant->generation);
    grant.reset();
    return message;
  }
  return std::nullopt;
}

bool ControlRules::accept_input_frame(SessionTime now, std::string_view own_id,
                                      const CurrentShare& current, std::string_view sender,
                                      const proto::ControlInputFrame& frame) {
  if (frame.generation == 0 || frame.sequence == 0 || !frame.input.validate().ok() ||
      !same_share(current, own_id, frame.shareId) || !grant || grant->share_id != frame.shareId ||
      grant->sharer != own_id || grant->controller != sender ||
      grant->generation != frame.generation || is_due(grant->deadline, now))
    return false;
  if (grant->phase == GrantPhase::Receiving && frame.sequence <= grant->last_sequence) return false;
  grant->phase = GrantPhase::Receiving;
  grant->last_sequence = frame.sequence;
  grant->deadline = after(now, kControlLifetime);
  return true;
}

bool ControlRules::on_control_revoked(std::string_view own_id, const CurrentShare& current,
                                      std::string_view sender, std::uint32_t share_id,
                                      std::uint64_t generation) {
  if (grant && same_share(current, grant->sharer, grant->share_id) && grant->sharer == own_id &&
      grant->share_id == share_id && grant->generation == generation &&
      grant->controller == sender) {
    grant.reset();
    return true;
  }
  if (controlling && same_share(current, controlling->sharer, controlling->share_id) &&
      controlling->sharer == sender && controlling->share_id == share_id &&
      controlling->generation == generation) {
    controlling.reset();
    return true;
  }
  return false;
}

std::optional<ControlSend> ControlRules::release_control(std::string_view own_id,
                                                         const CurrentShare& current) {
  if (grant) {
    const ControlGrant g = std::move(*grant);
    grant.reset();
    if (same_share(current, g.sharer, g.share_id) && g.sharer == own_id)
      return ControlSend{g.controller, revoked(g.share_id, g.generation)};
  }
  if (controlling) {
    const ActiveControl c = std::move(*controlling);
    controlling.reset();
    if (same_share(current, c.sharer, c.share_id) && c.sharer != own_id)
      return ControlSend{c.sharer, revoked(c.share_id, c.generation)};
  }
  return std::nullopt;
}

std::vector<ControlSend> ControlRules::reconcile(std::string_view own_id,
                                                 const CurrentShare& current) {
  std::vector<ControlSend> out;
  if (grant && !same_share(current, grant->sharer, grant->share_id)) {
    if (grant->sharer == own_id)
      out.push_back({grant->controller, revoked(grant->share_id, grant->generation)});
    grant.reset();
  }
  if (controlling && !same_share(current, controlling->sharer, controlling->share_id)) {
    out.push_back({controlling->sharer, revoked(controlling->share_id, controlling->generation)});
    controlling.reset();
  }
  if (incoming && !same_share(current, incoming->sharer, incoming->share_id)) incoming.reset();
  if (outgoing && !same_share(current, outgoing->sharer, outgoing->share_id)) {
    out.push_back({outgoing->sharer, proto::CtlMessage{proto::ControlCancel{
                                         outgoing->share_id, outgoing->request_id}}});
    outgoing.reset();
  }
  return out;
}

void ControlRules::forget_peer(std::string_view peer) {
  if (incoming && incoming->requester == peer) incoming.reset();
  if (outgoing && outgoing->sharer == peer) outgoing.reset();
  if (grant && grant->controller == peer) grant.reset();
  if (controlling && controlling->sharer == peer) controlling.reset();
}

std::vector<ControlSend> ControlRules::on_tick(SessionTime now) {
  std::vector<ControlSend> out;
  if (incoming && is_due(incoming->deadline, now)) incoming.reset();
  if (outgoing && is_due(outgoing->deadline, now)) {
    out.push_back({outgoing->sharer, proto::CtlMessage{proto::ControlCancel{
                                         outgoing->share_id, outgoing->request_id}}});
    outgoing.reset();
  }
  if (grant && is_due(grant->deadline, now)) {
    out.push_back({grant->controller, revoked(grant->share_id, grant->generation)});
    grant.reset();
  }
  if (controlling && is_due(controlling->deadline, now)) {
    out.push_back({controlling->sharer, revoked(controlling->share_id, controlling->generation)});
    controlling.reset();
  }
  return out;
}

std::optional<SessionTime> ControlRules::next_deadline() const {
  std::optional<SessionTime> next;
  auto consider = [&](SessionTime t) { next = next ? std::min(*next, t) : t; };
  if (grant) consider(grant->deadline);
  if (incoming) consider(incoming->deadline);
  if (outgoing) consider(outgoing->deadline);
  if (controlling) consider(controlling->deadline);
  return next;
}

ControlSnapshot ControlRules::snapshot() const {
  ControlSnapshot s;
  s.engaged = grant.has_value() || controlling.has_value();
  if (grant) s.generation = grant->generation;
  else if (controlling) s.generation = controlling->generation;
  if (incoming) s.incoming = ControlSnapshot::Request{incoming->requester, incoming->request_id};
  if (outgoing) s.outgoing = ControlSnapshot::Request{outgoing->sharer, outgoing->request_id};
  if (grant) s.controller = grant->controller;
  if (controlling) s.controlling = controlling->sharer;
  return s;
}

}  // namespace qev::session
