/*
 * Keeps the local video state under one mutex and reports its changes as revision numbers. Turning
 * video on or off updates the flag, raises the revision and calls the installed switch under the
 * lock, then posts the revision to a queue with its own mutex, which a consumer empties with
 * drain.
 */
#include "qev/files/local_media.hpp"

namespace qev::files {

bool LocalMediaNotices::post(std::uint64_t revision) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(revision);
  return true;
}

// Later posts return false, but revisions already queued can still be drained.
void LocalMediaNotices::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<std::uint64_t> LocalMediaNotices::drain() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

void LocalMedia::set_video_enabled(bool on) {
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mutex_);
    bool next = on && !video_stopped_;
    if (next == video_on_) return;
    video_on_ = next;
    revision = ++revision_;
    // The switch gets the flag combined with the gate: turning on while waiting passes false, and
    // a later set_video_gate(false) passes true.
    if (video_switch_) video_switch_(video_on_ && !video_waiting_);
  }
  // Posted outside the lock so the session never waits on the camera code.
  notices_.post(revision);
}

void LocalMedia::set_video_gate(bool waiting) {
  std::lock_guard lock(mutex_);
  if (video_stopped_ || waiting == video_waiting_) return;
  video_waiting_ = waiting;
  if (video_switch_) video_switch_(video_on_ && !waiting);
}

void LocalMedia::set_video_switch(VideoSwitch sw) {
  std::lock_guard lock(mutex_);
  video_switch_ = std::move(sw);
}

void LocalMedia::set_video_stopped(bool stopped) {
  std::lock_guard lock(mutex_);
  video_stopped_ = stopped;
}

bool LocalMedia::video_on() const {
  std::lock_guard lock(mutex_);
  return video_on_;
}

bool LocalMedia::video_waiting() const {
  std::lock_guard lock(mutex_);
  return video_waiting_;
}

std::uint64_t LocalMedia::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

}  // namespace qev::files
