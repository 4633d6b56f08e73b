#pragma once
// Channels between tasks, under the names the signaling client and the engine
// use: an unbounded multi-producer queue, a watch (the latest value with a
// generation) and the one wake-up signal of a waiting task. A waiting task
// holds one `WakeSignal` for all its sources and polls them without blocking
// after each wake-up, so two ready sources never lose a value.
#include "qev/async/queue.hpp"
#include "qev/async/waker.hpp"
#include "qev/async/watch.hpp"

namespace qev::signal {

using WakeSignal = async::Waker;
template <class T>
using QueueSender = async::Sender<T>;
template <class T>
using QueueReceiver = async::Receiver<T>;
using async::make_queue;
template <class T>
using WatchSender = async::WatchSender<T>;
template <class T>
using WatchReceiver = async::WatchReceiver<T>;
using async::make_watch;

}  // namespace qev::signal
