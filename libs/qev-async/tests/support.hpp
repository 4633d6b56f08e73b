#pragma once
// Runs awaitables to their end on an io_context owned by the test.
#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qev::async::test {

template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

// Runs the handlers that are ready now, until none is.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace qev::async::test
