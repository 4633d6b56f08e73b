/*
 * Blocks the caller while a local io_context drives the task; store_into puts the task's value
 * into an optional, which run_sync returns once the context has no work left.
 */
#pragma once
// Runs one coroutine to its end on a private io_context.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qev::http::testing {

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, store_into(std::move(task), &out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // Must come before the dereference: a task that threw leaves out empty.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace qev::http::testing
