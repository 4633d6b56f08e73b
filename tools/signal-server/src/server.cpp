// Listening, stopping and the test views of the signaling server.
#include "qev/signal_server/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core.hpp"
#include "qev/log/log.hpp"

namespace qev::signal_server {

namespace impl {

namespace {
constexpr std::string_view kLog = "qev_signal_server::server";
}

// room_limit is read from the member because opts has been moved from. This needs options declared
// before rooms, and strand before acceptor.
ServerCore::ServerCore(asio::any_io_executor ex, ServerOptions opts)
    : executor(ex), strand(asio::make_strand(ex)), options(std::move(opts)), acceptor(strand), rooms(options.room_limit) {}

// Upgrades are counted in every case; tokens are kept only for the test views.
void ServerCore::record_upgrade(const std::string& token) {
  std::lock_guard lock(mu);
  if (options.keep_test_views) tokens.push_back(token);
  ++upgrades;
}

void ServerCore::record_received(const std::string& pid, const std::string& text) {
  // With the views off nothing is stored, so wait_received() then runs to its time limit and
  // returns an empty list.
  if (!options.keep_test_views) return;
  std::lock_guard lock(mu);
  received[pid].push_back(text);
  // Wakes all waiters, as each may be waiting for a different participant or count.
  received_cv.notify_all();
}

void ServerCore::track(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  sessions_.push_back(s);
  // Closes the race with stop(): under mu, a session is either in the list that stop() swaps out
  // or sees stopped_ here. The connection's abort() only posts work, so calling it with the lock
  // held does not re-enter.
  if (stopped_) s->abort();
}

bool ServerCore::stopped() const {
  std::lock_guard lock(mu);
  return stopped_;
}

// Repeated calls return at once. The sessions are swapped out so that they are aborted without
// holding mu.
void ServerCore::stop() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
    sessions.swap(sessions_);
  }
  {
    // Closed before this returns, so the port can be bound again at once.
    std::lock_guard lock(acceptor_mu);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  for (auto& w : sessions)
    if (auto s = w.lock()) s->abort();
}

void ServerCore::accept_next() {
  // Keeps the check and the start of the accept together, so stop() cannot close the acceptor
  // between them.
  std::lock_guard lock(acceptor_mu);
  if (stopped()) return;
  // Each accepted socket gets a strand of its own, separate from the acceptor's. The handler holds
  // a shared pointer, which keeps the core alive while an accept is pending.
  acceptor.async_accept(asio::make_strand(executor), [self = shared_from_this()](
                                                         const boost::system::error_code& ec,
                                                         asio::ip::tcp::socket socket) {
    if (self->stopped()) return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) {
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm, so small frames are not held back to be merged. A failure
      // here does not stop the session.
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      start_session(self, std::move(socket));
    }
    // Also reached after other accept errors: that connection is skipped and listening goes on.
    self->accept_next();
  });
}

// Runs a repeating timer whose handler carries the timer itself, so it lives as long as a wait is
// pending. The core is held weakly and can be destroyed meanwhile; the chain ends at the next tick
// after that or after stop().
void ServerCore::watch_stalls() {
  auto timer = std::make_shared<asio::steady_timer>(executor);
  struct Tick {
    std::weak_ptr<ServerCore> core;
    std::shared_ptr<asio::steady_timer> timer;
    void operator()(const boost::system::error_code& ec) const {
      auto self = core.lock();
      if (ec || !self || self->stopped()) return;
      self->stalls.tick(std::chrono::steady_clock::now());
      // Armed again after the tick, so the next period counts from here and not from the previous
      // expiry.
      timer->expires_after(self->stalls.period());
      timer->async_wait(*this);
    }
  };
  timer->expires_after(stalls.period());
  timer->async_wait(Tick{weak_from_this(), timer});
}

}  // namespace impl

std::string_view text(ServerError e) {
  switch (e) {
    case ServerError::Address: return "the listening address is not an IP address";
    case ServerError::Listen: return "the port cannot be opened";
    case ServerError::Tls: return "the TLS certificate or key cannot be used";
  }
  // Reached only by a value outside the enumerators.
  return "the port cannot be opened";
}

tavro::support::Result<std::unique_ptr<SignalServer>, ServerError> SignalServer::start(
    boost::asio::any_io_executor executor, ServerOptions options) {
  namespace asio = boost::asio;
  using tavro::support::err;
  boost::system::error_code ec;
  // Accepts IP literals only and does no name lookup, so "localhost" gives ServerError::Address.
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return err(ServerError::Address);
  auto core = std::make_shared<impl::ServerCore>(executor, std::move(options));
  if (core->options.tls) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(core->options.tls->certificate_chain_pem), ec);
    // Skipped when the chain failed, so that ec keeps the first error.
    if (!ec) ctx->use_private_key(asio::buffer(core->options.tls->private_key_pem), asio::ssl::context::pem, ec);
    if (ec) return err(ServerError::Tls);
    // Refuses handshakes below TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    core->tls = std::move(ctx);
  }
  const asio::ip::tcp::endpoint endpoint(address, core->options.port);
  core->acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind to have an effect on it. Each step runs only if the one before
  // succeeded, and any failure is reported as Listen.
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(ServerError::Listen);
  // Asks the socket and not the options: with port 0 the system picks a free port, and this is the
  // number clients need.
  core->port = core->acceptor.local_endpoint().port();
  QEV_INFO(impl::kLog).u64("port", core->port).boolean("tls", core->tls != nullptr).msg("signaling server listening");
  core->accept_next();
  core->watch_stalls();
  return std::make_unique<SignalServer>(std::move(core));
}

SignalServer::SignalServer(std::shared_ptr<impl::ServerCore> core) : core_(std::move(core)) {}
// Releasing core_ alone would not end the server, because the pending accept and running sessions
// hold their own references.
SignalServer::~SignalServer() { stop(); }

std::uint16_t SignalServer::port() const { return core_->port; }

std::string SignalServer::url(std::string_view host) const {
  std::string h(host.empty() ? std::string_view(core_->options.address) : host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return (core_->tls ? "wss://" : "ws://") + h + ":" + std::to_string(core_->port);
}

void SignalServer::stop() { core_->stop(); }

void SignalServer::set_behaviour(Behaviour b, std::uint16_t refuse_status) {
  // Stored before the behaviour. A connection reads them in the opposite order, so one that sees a
  // newly set RefuseUpgrade also finds its status.
  core_->refuse_status = refuse_status;
  core_->behaviour = b;
}

// Returns a copy made under the lock, so the caller can keep it while connections go on adding
// tokens.
std::vector<std::string> SignalServer::resume_tokens() const {
  std::lock_guard lock(core_->mu);
  return core_->tokens;
}

std::size_t SignalServer::upgrades() const {
  std::lock_guard lock(core_->mu);
  return core_->upgrades;
}

std::size_t SignalServer::pings() const { return core_->pings.load(); }

std::size_t SignalServer::send_queue_peak() const { return core_->send_queue_peak.load(); }

std::vector<std::string> SignalServer::members(std::string_view room) const { return core_->rooms.members(room); }

std::vector<std::string> SignalServer::received(std::string_view participant_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->received.find(participant_id);
  return it == core_->received.end() ? std::vector<std::string>{} : it->second;
}

// Returns everything received so far, which may be more than count, or fewer after a timeout. A
// participant with no frames never meets the condition, even for count 0.
std::vector<std::string> SignalServer::wait_received(std::string_view participant_id, std::size_t count,
                                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mu);
  auto have = [&] {
    auto it = core_->received.find(participant_id);
    return it != core_->received.end() && it->second.size() >= count;
  };
  core_->received_cv.wait_for(lock, limit, have);
  auto it = core_->received.find(participant_id);
  return it == core_->received.end() ? std::vector<std::string>{} : it->second;
}

// Skips the checks of route_frame(), so a test can send malformed text. True means the peer was
// found, not that its queue took the frame.
bool SignalServer::send_raw(std::string_view room, std::string_view participant_id, std::string text) {
  auto peer = core_->rooms.peer(room, participant_id);
  if (!peer) return false;
  peer->deliver(std::move(text));
  return true;
}

bool SignalServer::drop(std::string_view room, std::string_view participant_id) {
  auto peer = core_->rooms.peer(room, participant_id);
  // The cast gives null for a missing peer as well as for one that is not a Session, so one test
  // covers both.
  auto* session = dynamic_cast<impl::Session*>(peer.get());
  if (!session) return false;
  // Only posts the close, so the participant may still be listed in the room when this returns.
  session->abort();
  return true;
}

}  // namespace qev::signal_server
