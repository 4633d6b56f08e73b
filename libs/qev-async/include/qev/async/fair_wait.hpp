#pragma once
// The fair wait of a task over several sources: all sources notify one
// `Waker` (one wake-up for any of them), and after each wake-up the task polls
// them without blocking, starting at a randomly chosen source and going round
// from there, so a busy source never starves the others. A poll is a callable
// `bool()` that takes one item from its source (storing it where the caller
// reads it) and answers whether it took one.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "qev/async/waker.hpp"

namespace qev::async {

// One round over `n` sources by index, starting at `start` and going round:
// the first result that `poll(index)` gives (a value that tests true), or an
// empty one. For loops that draw the start from a random source of their own.
template <class Poll>
auto poll_round(std::size_t n, std::size_t start, Poll&& poll) -> decltype(poll(std::size_t{})) {
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = poll((start + i) % n)) return r;
  return {};
}

// One round over the polls from a random start; the index of the source that
// gave an item, or nothing when none had one.
template <class Rng, class... Polls>
std::optional<std::size_t> poll_fair(Rng& rng, Polls&... polls) {
  constexpr std::size_t n = sizeof...(Polls);
  static_assert(n > 0, "a fair wait needs a source");
  std::array<std::function<bool()>, n> each{std::function<bool()>(std::ref(polls))...};
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  return poll_round(n, start,
                    [&](std::size_t k) { return each[k]() ? std::optional(k) : std::nullopt; });
}

// Waits until one of the sources gives an item; answers its index.
template <class Rng, class... Polls>
boost::asio::awaitable<std::size_t> fair_wait(Waker& wake, Rng& rng, Polls&... polls) {
  for (;;) {
    if (auto k = poll_fair(rng, polls...)) co_return *k;
    co_await wake.wait();
  }
}

}  // namespace qev::async
