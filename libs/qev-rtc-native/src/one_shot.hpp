#pragma once
// The one-result channel of one bridge request: the bridge's completion fills
// it on the signaling thread, the waiting coroutine resumes on its own
// executor. A request the bridge drops (its context destroyed unanswered) and
// a cancelled wait both give nothing; a result that arrives after the waiter
// has gone is dropped.
#include <memory>

#include "qev/async/one_shot.hpp"
#include "qev/rtc/fatal.hpp"
#include "rtc_bridge/observers.hpp"

namespace qev::rtc::native::impl {

template <class T>
using OneShot = async::OneShot<T>;

// The context handed to the bridge with a request.
template <class T>
struct RequestContext final : rtc_bridge::PeerContext {
  explicit RequestContext(std::shared_ptr<OneShot<T>> s) : shot(std::move(s)) {}
  ~RequestContext() override { shot->drop(); }  // no-op after a completion
  std::shared_ptr<OneShot<T>> shot;

  static std::shared_ptr<OneShot<T>>& of(const std::unique_ptr<rtc_bridge::PeerContext>& context) {
    auto* typed = dynamic_cast<RequestContext*>(context.get());
    if (!typed) fatal("a completion arrived with a context of the wrong kind");
    return typed->shot;
  }
};

}  // namespace qev::rtc::native::impl
