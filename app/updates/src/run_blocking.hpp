#pragma once
// The updater's requests are coroutines; the commands run as blocking tasks
// on the runtime, so each request gets an io_context of its own.
#include <boost/asio/io_context.hpp>

#include "qev/asio/websocket.hpp"

namespace qev::app::updates::impl {

template <class T>
T run_blocking(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return ws::run_blocking(io, std::move(task));
}

}  // namespace qev::app::updates::impl
