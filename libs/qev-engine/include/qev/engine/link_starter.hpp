#pragma once
// The product's peer links: each remote participant gets a link worker of the
// session library on the given executor; its reports reach the session as
// `PeerEvent` records.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qev/engine/peer_link.hpp"

namespace qev::engine {

std::shared_ptr<PeerLinkStarter> session_link_starter(boost::asio::any_io_executor executor);

}  // namespace qev::engine
