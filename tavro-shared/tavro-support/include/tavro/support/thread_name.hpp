#pragma once
// Names the calling thread. Linux keeps at most 15 bytes of a thread's name
// and refuses a longer one outright (the thread then runs nameless), so the
// length is checked where the name is written. Names longer than that are
// shortened on purpose, in this one table:
//   qev-screen-capture   -> qev-screen-cap     qev-camera-pipeline  -> qev-camera-pipe
//   qev-camera-control   -> qev-camera-ctl     qev-mmdevice-events  -> qev-mmdevice-ev
//   qev-audio-inventory  -> qev-audio-inv      qev-camera-inventory -> qev-camera-inv
//   qev-screen-recorder  -> qev-screen-rec     qev-recording-file   -> qev-rec-file
//   qev-suite-actions    -> qev-suite-act      qev-transcription    -> qev-transcribe
#include <pthread.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tavro::support {

inline constexpr std::size_t kThreadNameLimit = 15;

// False when the system refused the name.
template <std::size_t N>
bool name_this_thread(const char (&name)[N]) {
  static_assert(N >= 2 && N - 1 <= kThreadNameLimit, "Linux keeps 15 bytes of a thread's name");
  return pthread_setname_np(pthread_self(), name) == 0;
}

// Whether a thread of this process carries `name` now.
inline bool thread_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace tavro::support
