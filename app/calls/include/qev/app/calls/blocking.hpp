#pragma once
// Blocking work of the call service (joining worker threads, reading the
// secret store) on a pool of its own; the asynchronous task only waits.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::app::calls {

boost::asio::thread_pool& blocking_pool();

// The job's result, or nothing when it threw.
template <class F, class T = std::invoke_result_t<F>>
boost::asio::awaitable<std::optional<T>> run_blocking(F job) {
  co_return co_await boost::asio::co_spawn(
      blocking_pool(),
      [job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<T>> {
        try {
          co_return std::optional<T>(job());
        } catch (const std::exception&) {
          co_return std::nullopt;
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace qev::app::calls
