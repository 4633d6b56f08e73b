#include "qev/engine/presence.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

bool move_lock(ConnectLock& lock, std::uint8_t from, std::uint8_t to) {
  std::uint8_t expected = from;
  return lock.compare_exchange_strong(expected, to);
}

}  // namespace

Step EngineSession::renew_signaling_client() {
  renewal_due_.reset();
  auto participant =
      build_local_participant(context_->identity_handles, own_name_, own_muted_, own_camera_, identity_.ovidra_identity);
  if (!participant)
    return on_signaling(signal::events::Terminal{SignalingError::of(signal::SignalingErrorKind::Closed)});
  if (!move_lock(*connect_lock_, kConnectFree, kConnectMaking)) return CallEnd::left();
  auto made = connector_->connect(signaling_url_, context_->room_id(), *participant);
  if (!made) {
    if (!move_lock(*connect_lock_, kConnectMaking, kConnectFree)) return CallEnd::left();
    return on_signaling(signal::events::Terminal{made.error()});
  }
  if (auto old = context_->signaling_client()) old->leave();
  context_->set_signaling_client(std::move(made->client));
  install_notices(std::move(made->notices));
  // The new client stays installed even when the application asked to leave meanwhile.
  if (!move_lock(*connect_lock_, kConnectMaking, kConnectFree)) return CallEnd::left();
  return std::nullopt;
}

void EngineSession::retry_signaling() {
  if (!first_connect_pending_ || signaling_view_ >= 2) return;
  const std::uint8_t before = signaling_view_;
  signaling_view_ = 2;
  dirty_ = true;
  if (before == 0) {
    if (auto client = context_->signaling_client()) client->retry();
    return;
  }
  // The old client ended with a terminal error: a retry needs a new client.
  // When none can be made the view goes back to offline, so the user can try again.
  auto participant =
      build_local_participant(context_->identity_handles, own_name_, own_muted_, own_camera_, identity_.ovidra_identity);
  if (!participant) {
    signaling_view_ = before;
    return;
  }
  auto made = connector_->connect(signaling_url_, context_->room_id(), *participant);
  if (!made) {
    const std::string error = signal::text(made.error());
    QEV_WARN(kTarget).text("error", error).msg("a new signaling client could not be made");
    signaling_view_ = before;
    return;
  }
  if (auto old = context_->signaling_client()) old->leave();
  context_->set_signaling_client(std::move(made->client));
  install_notices(std::move(made->notices));
}

}  // namespace qev::engine::impl
