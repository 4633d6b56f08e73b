#pragma once
// The switches of the call's local camera video, shared between the session
// and the application's camera code.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace qev::files {

// Change notices for the session. Fed only by local code, so it has no bound;
// a closed queue drops what is posted.
class LocalMediaNotices {
 public:
  bool post(std::uint64_t revision);
  void close();
  std::vector<std::uint64_t> drain();

 private:
  std::mutex mutex_;
  std::deque<std::uint64_t> queue_;
  bool closed_ = false;
};

class LocalMedia {
 public:
  using VideoSwitch = std::function<void(bool may_send)>;

  void set_video_enabled(bool on);
  void set_video_gate(bool waiting);

  // Set-up and the session's own changes.
  void set_video_switch(VideoSwitch sw);
  void set_video_stopped(bool stopped);

  bool video_on() const;
  bool video_waiting() const;
  std::uint64_t revision() const;
  LocalMediaNotices& notices() { return notices_; }

 private:
  mutable std::mutex mutex_;
  bool video_on_ = false;
  bool video_waiting_ = false;
  bool video_stopped_ = false;
  std::uint64_t revision_ = 0;
  VideoSwitch video_switch_;
  LocalMediaNotices notices_;
};

}  // namespace qev::files
