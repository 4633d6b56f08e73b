#pragma once
// Blocking work of the call service (joining worker threads, reading the
// secret store) on a pool of its own; the asynchronous task only waits.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::app::calls {

boost::asio::thread_pool& blocking_pool();

// The job's result, or nothing when it threw. The job is destroyed before its
// result is posted back to the caller's executor, and nothing else of the
// caller's pool is held meanwhile: a runtime stopped and freed right after its
// task resumed is never touched by the blocking thread again.
template <class F, class T = std::invoke_result_t<F>>
boost::asio::awaitable<std::optional<T>> run_blocking(F job) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [](auto handler, F work) {
        boost::asio::post(blocking_pool(), [handler = std::move(handler),
                                            work = std::move(work)]() mutable {
          std::optional<T> out;
          {
            // The job and what it holds (a claim on the secret store, say) go
            // before the caller resumes, whose next step may need them free.
            F step = std::move(work);
            try {
              out.emplace(step());
            } catch (const std::exception&) {
            }
          }
          auto back = boost::asio::get_associated_executor(handler);
          boost::asio::post(back, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace qev::app::calls
