// A short look into a contact's room: a "peek" presence joins, reads the
// first presence list that names it and leaves. The owner's status comes from
// the other participants' sealed names: the owner's door presence ("tender",
// with its do-not-disturb flag) or a person in a call there.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "qev/engine/door_listener.hpp"

namespace qev::engine {

namespace {

// The client is closed or will not dial again: no list can come any more.
bool client_ended(const SignalingEvent& e) {
  return std::holds_alternative<signal::events::Terminal>(e) || std::holds_alternative<signal::events::GaveUp>(e) ||
         std::holds_alternative<signal::events::Closed>(e);
}

}  // namespace

std::optional<ContactStatus> DoorListener::room_status(const proto::Envelope& envelope) const {
  const auto* list = room_list(envelope);
  if (!list || std::none_of(list->begin(), list->end(), [&](const proto::Participant& p) { return p.id == own_id_; }))
    return std::nullopt;
  bool tender = false;
  bool person = false;
  for (const auto& p : *list) {
    auto name = other_name(p);
    if (!name) continue;
    if (!name->starts_with(kPresenceStem)) {
      person = true;
      continue;
    }
    // Other peeks, contact chats and payloads we cannot read say nothing of the owner.
    auto payload = parse_presence_payload(*name);
    if (!payload || payload->mode != PresenceMode::Tender) continue;
    if (payload->flag) return ContactStatus::Dnd;
    tender = true;
  }
  if (tender) return ContactStatus::Available;
  return person ? ContactStatus::Busy : ContactStatus::Away;
}

boost::asio::awaitable<std::uint8_t> presence_forward_task(DoorListener& listener, EngineClock& clock,
                                                           MonotonicInstant deadline) {
  auto wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
  auto& notices = listener.notices();
  notices.set_wake(wake);
  const auto alarm = clock.alarm(deadline, wake);
  for (;;) {
    while (auto notice = notices.try_pop()) {
      if (const auto* inbound = std::get_if<signal::events::Inbound>(&*notice)) {
        if (auto status = listener.room_status(inbound->envelope)) co_return static_cast<std::uint8_t>(*status);
      } else if (client_ended(*notice)) {
        co_return kPeekUnknown;
      }
    }
    if (notices.finished()) co_return kPeekUnknown;
    if (clock.now() >= deadline) co_return kScanDeadlinePassed;
    co_await wake->wait();
  }
}

boost::asio::awaitable<std::uint8_t> DoorListener::peek(std::shared_ptr<SignalingConnector> connector,
                                                        std::string server_address, crypto::SecretString room_secret,
                                                        std::shared_ptr<EngineClock> clock) {
  const MonotonicInstant deadline = clock->now() + kPeekWait;
  auto made = connect(*connector, server_address, room_secret.view(), PresenceMode::Peek, "peek", false, clock);
  room_secret.clear();
  if (!made) co_return kPeekUnknown;
  DoorListener& listener = **made;
  std::uint8_t result = co_await presence_forward_task(listener, *clock, deadline);
  if (result == kScanDeadlinePassed) result = kPeekUnknown;
  listener.client()->leave();
  co_await wait_bounded(listener.client()->closed(), *clock, deadline);
  co_return result;
}

}  // namespace qev::engine
