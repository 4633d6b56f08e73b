// The wake-up signal behind every waiting task of the client.
#include "qev/signal/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::signal {

WakeSignal::WakeSignal(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

void WakeSignal::notify() { channel_.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> WakeSignal::wait() {
  co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace qev::signal
