#pragma once
// The watched status of a media worker: the worker's thread sends the latest
// value, readers see it and wait for it to change; when the worker is gone
// the watch reads as closed and its last value stays readable.
#include "qev/async/watch.hpp"

namespace qev::media {

template <class T>
using WatchPublisher = async::WatchSender<T>;
template <class T>
using WatchReader = async::WatchReceiver<T>;
using async::make_watch;

}  // namespace qev::media
