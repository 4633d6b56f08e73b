#include "rtc_bridge/factory.hpp"

#include "factory_core.hpp"
#include "media/codec_table.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace {

constexpr std::string_view kTag = "src/peer_connection_factory.cpp";

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(FactoryTestOptions options) : runtime_(RtcRuntime::create()) {
  core_ = std::make_shared<impl::FactoryCore>();
  core_->ice_local_addresses = std::move(options.ice_local_addresses);
}

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create() { return create_for_tests({}); }

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create_for_tests(FactoryTestOptions options) {
  return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory(std::move(options)));
}

PeerConnectionFactory::~PeerConnectionFactory() {
  impl::bridge_log(Severity::Verbose, kTag, "PeerConnectionFactory::~PeerConnectionFactory()");
  core_.reset();
  runtime_.reset();
}

Fallible<std::shared_ptr<PeerConnection>> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(runtime_, core_, std::move(observer)));
  bool ok = pc->core()->start(pc->core());
  if (ok) ok = pc->set_configuration(configuration).ok();
  if (!ok) {
    pc.reset();  // drops the observer box
    return fail(RtcError::make(RtcErrorType::InternalError, "failed to initialize pc"));
  }
  return pc;
}

RtpCapabilities PeerConnectionFactory::rtp_capabilities(MediaType kind) const {
  RtpCapabilities caps;
  for (const auto* codec : impl::available_codecs(kind)) caps.codecs.push_back(impl::capability_of(*codec));
  return caps;
}

}  // namespace rtc_bridge
