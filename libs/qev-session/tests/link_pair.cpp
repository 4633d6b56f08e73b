/*
 * Runs two peer links in one process, both on a single io_context thread, and carries the
 * signaling between them. The constructor builds the engines and contexts, and start() spawns the
 * links. An envelope from one link goes into a Wire, which turns it into a PeerCommand and posts
 * it to the other link, while reports go into a ReportLog that the test thread waits on. The
 * destructor undoes this in a fixed order, with the io thread running until the links and engines
 * are released.
 */
#include "link_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace qev::session::test {

namespace asio = boost::asio;
using namespace rtc;

void ReportLog::add(PeerLinkReport r) {
  {
    // The lock ends before the notify, so a woken waiter does not run straight into a held mutex.
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
  }
  cv_.notify_all();
}

// The predicate is tested before the first wait, so earlier reports count. It runs with mu_ held
// and must not call back into the same log, which would deadlock. On timeout the result is the
// predicate's last answer.
bool ReportLog::wait_for(const std::function<bool(const std::vector<PeerLinkReport>&)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(reports_); });
}

std::vector<PeerLinkReport> ReportLog::all() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool has_hello(const std::vector<PeerLinkReport>& reports, std::uint32_t incarnation) {
  for (const auto& r : reports) {
    auto* d = std::get_if<PeerLinkEvent::ChannelData>(&r.event.value);
    if (!d || d->kind != ChannelKind::Ctl || r.incarnation != incarnation) continue;
    const std::string text(d->data.begin(), d->data.end());
    // A plain text search for the compact JSON form; a space after the colon would not match.
    // Unlike the has helper of the loopback tests, incarnation 0 is no wildcard here.
    if (text.find("\"t\":\"hello\"") != std::string::npos) return true;
  }
  return false;
}

RtcResult<std::unique_ptr<RtcPeer>> InjectingFactory::create_peer_connection(const IceConfig& config,
                                                                             RtcEventSink events) {
  {
    std::lock_guard lock(mu_);
    // Sink and config are recorded before the inner factory runs, so configs() counts attempts,
    // including failed ones. The sink is copied here and moved on below.
    last_ = events;
    configs_.push_back(config);
  }
  return inner_->create_peer_connection(config, std::move(events));
}

void InjectingFactory::inject(RtcPeerEvent event) {
  RtcEventSink sink;
  {
    std::lock_guard lock(mu_);
    // The sink is copied out and called without the lock, so a handler that creates a new
    // connection can take mu_ again. Before the first connection the sink is empty and the event
    // is dropped.
    sink = last_;
  }
  if (sink) sink(std::move(event));
}

std::vector<IceConfig> InjectingFactory::configs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

namespace {

class TestSigner final : public LinkSigner {
 public:
  explicit TestSigner(std::string me) : me_(std::move(me)) {}
  // Depends only on the signer's id and the length of the SDP: for "peer-a" and 1200 characters
  // the result is "key-peer-a" and "sig-1200".
  Signature sign_description(std::string_view, proto::DescriptionKind, std::string_view sdp) const override {
    return {"key-" + me_, "sig-" + std::to_string(sdp.size())};
  }
  std::optional<proto::ContactBinding> sign_contact_binding(std::string_view) const override { return std::nullopt; }

 private:
  std::string me_;
};

}  // namespace

// Delivers one link's envelopes to the other as the session would post them;
// holds them until the other link exists.
class LinkPair::Wire final : public EnvelopeSink {
 public:
  // Returns true for a held envelope as well as a posted one; false means a type, or a missing
  // body, that this wire does not carry.
  bool send(const proto::Envelope& e) override {
    std::optional<PeerCommand> command;
    if ((e.type == proto::EnvelopeType::Offer || e.type == proto::EnvelopeType::Answer) && e.sdp) {
      const auto kind =
          e.type == proto::EnvelopeType::Offer ? proto::DescriptionKind::Offer : proto::DescriptionKind::Answer;
      command = PeerCommand{PeerCommand::RemoteDescription{{e.from.value_or(""), e.pubkey.value_or(""), *e.sdp, kind}}};
    } else if (e.type == proto::EnvelopeType::Ice && e.candidate) {
      command = PeerCommand{PeerCommand::RemoteCandidate{*e.candidate}};
      // This lock ends with the branch, before the same non-recursive mutex is taken again below.
      std::lock_guard lock(mu_);
      lines_.push_back(e.candidate->sdp);
    } else {
      return false;
    }
    std::lock_guard lock(mu_);
    if (!target_) {
      held_.push_back(std::move(*command));
      return true;
    }
    // Posted under the lock, so once disconnect() has returned no post through the old pointer is
    // still under way.
    target_->post(std::move(*command));
    return true;
  }
  void connect(PeerLinkHandle* target) {
    std::lock_guard lock(mu_);
    target_ = target;
    // Held commands go out in arrival order under the lock, so a new envelope cannot overtake
    // them.
    for (auto& c : held_) target_->post(std::move(c));
    held_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void disconnect() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  PeerLinkHandle* target_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<PeerCommand> held_;
};

LinkPair::LinkPair(IceConfig ice, std::vector<std::string> lower_addresses, std::vector<std::string> upper_addresses,
                   bool media)
    : work_(io_.get_executor()) {
  // The work guard already exists here; without it run() could return before anything was posted.
  runner_ = std::thread([this] { io_.run(); });
  // One media engine per side, as two processes would have.
  native_ = native::NativeRtcFactory::create_for_tests(io_.get_executor(), {std::move(lower_addresses)});
  native_upper_ = native::NativeRtcFactory::create_for_tests(io_.get_executor(), {std::move(upper_addresses)});
  to_upper_ = std::make_shared<Wire>();
  to_lower_ = std::make_shared<Wire>();
  auto clock = std::make_shared<SteadyLinkClock>(MonotonicClock::now());
  auto make = [&](std::string own, std::shared_ptr<InjectingFactory>& factory, std::shared_ptr<Wire> wire,
                  std::shared_ptr<RtcFactory> engine) {
    factory = std::make_shared<InjectingFactory>(std::move(engine));
    auto ctx = std::make_shared<LinkContext>();
    ctx->own_id = own;
    ctx->room_id = "room";
    ctx->ice = ice;
    ctx->hello.app = "qev-test";
    // Without media, as a contact chat, the stack reports no ICE state, which
    // the links must cope with.
    ctx->chat_only = !media;
    ctx->signer = std::make_shared<TestSigner>(own);
    ctx->clock = clock;
    ctx->media_engine = factory;
    ctx->signaling->set(std::move(wire));
    return ctx;
  };
  lower_ctx = make("peer-a", lower_factory, to_upper_, native_);
  upper_ctx = make("peer-b", upper_factory, to_lower_, native_upper_);
}

// The upper link is spawned and connected first, so what the lower one sends finds its target.
// Anything the upper link sends earlier waits in to_lower_ until the last line.
void LinkPair::start() {
  upper = spawn_peer_link(io_.get_executor(), upper_ctx, "peer-a", 1, [this](PeerLinkReport r) { upper_log.add(std::move(r)); });
  to_upper_->connect(upper.get());
  lower = spawn_peer_link(io_.get_executor(), lower_ctx, "peer-b", 1, [this](PeerLinkReport r) { lower_log.add(std::move(r)); });
  to_lower_->connect(lower.get());
}

std::vector<std::string> LinkPair::candidate_lines() const {
  auto lines = to_upper_->lines();
  for (auto& l : to_lower_->lines()) lines.push_back(std::move(l));
  return lines;
}

LinkPair::~LinkPair() {
  // The wires let go of the raw handle pointers first, since the handles are destroyed below. Each
  // link that was started then gets a Close and up to 30 seconds to report LinkClosed.
  to_upper_->disconnect();
  to_lower_->disconnect();
  auto closed = [](const std::vector<PeerLinkReport>& reports) {
    for (const auto& r : reports)
      if (std::holds_alternative<PeerLinkEvent::LinkClosed>(r.event.value)) return true;
    return false;
  };
  if (lower) lower->post(PeerCommand{PeerCommand::Close{}});
  if (upper) upper->post(PeerCommand{PeerCommand::Close{}});
  if (lower) lower_log.wait_for(closed);
  if (upper) upper_log.wait_for(closed);
  lower.reset();
  upper.reset();
  // Work the stack still posted finishes before the factory goes.
  asio::co_spawn(io_, []() -> asio::awaitable<void> { co_return; }, asio::use_future).get();
  lower_factory.reset();
  upper_factory.reset();
  // The contexts also hold the injecting factories, which hold the engines, so they go before the
  // engine pointers, while io_ still runs.
  lower_ctx.reset();
  upper_ctx.reset();
  native_.reset();
  native_upper_.reset();
  work_.reset();
  io_.stop();
  runner_.join();
}

}  // namespace qev::session::test
