#pragma once
// Calls of N sessions over the loopback signaling server and the real media
// stack in one process, for the engine's benchmarks and figures: joining,
// and camera calls whose frames and bitrates are measured per link.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qev/engine/events.hpp"
#include "qev/engine/start.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/signal_server/server.hpp"
#include "runtime.hpp"  // of the signaling client tests
#include "tests/moving_pictures.hpp"

namespace qev::engine::bench {

using Clock = std::chrono::steady_clock;

struct Party {
  StartedSession started;
  std::shared_ptr<const SessionView> view;
  // When this party first saw every other one listed, verified, with its link
  // up and with its control channel open: where a join spends its time.
  std::array<std::optional<Clock::time_point>, 4> phases;
  // The same per other party, by id: a timeline per link.
  std::map<std::string, std::array<std::optional<Clock::time_point>, 4>> link_phases;

  // Reads the queued events; true when the latest view shows `others` peers, all connected.
  bool connected(std::size_t others);
  // Reads the queued events; how many others the latest view shows, when all are connected.
  std::optional<std::size_t> connected_others();

 private:
  void note_phases(std::size_t others);
};

// The connections the sessions made, for their statistics.
class PeerRegistry {
 public:
  // `executor`: the one its session uses it on.
  void add(rtc::RtcPeer* peer, boost::asio::any_io_executor executor);
  void remove(rtc::RtcPeer* peer);
  // Every live connection's statistics, each read on its session's executor.
  std::vector<rtc::ConnectionStats> stats();

 private:
  std::mutex mu_;
  std::map<rtc::RtcPeer*, boost::asio::any_io_executor> peers_;
};

// Microphones that hear pink noise at about a third of full scale, 10 ms a
// block in real time, so that Opus codes full frames, as it does for a
// person speaking, and not the few bytes of silence.
class NoiseMicrophones {
 public:
  NoiseMicrophones();
  // Held here: a session keeps only the track of the source it was given.
  void add(std::shared_ptr<rtc::RtcAudioSource> source);
  void clear();

 private:
  void run(const std::stop_token& stop);
  std::mutex mu_;
  std::vector<std::shared_ptr<rtc::RtcAudioSource>> sources_;
  std::jthread thread_;
};

class Call {
 public:
  Call();
  // Sessions whose signaling server runs in another process, at `server_url`.
  explicit Call(std::string server_url);
  ~Call();
  bool ready() const { return !url_.empty(); }
  const std::string& url() const { return url_; }

  // With `video`, every session sends its camera of `camera` size and gets
  // video sinks from `video(i)`.
  std::vector<Party> join(
      std::size_t n,
      const std::function<std::shared_ptr<RemoteVideoSinks>(std::size_t)>& video = {},
      CameraSize camera = {});
  // Sessions `first` to `first + n - 1` joining the room of `secret`.
  std::vector<Party> join_room(
      const std::string& secret, std::size_t first, std::size_t n,
      const std::function<std::shared_ptr<RemoteVideoSinks>(std::size_t)>& video = {},
      CameraSize camera = {});
  // Pools for sessions 0 to n - 1, made ahead so that no measured join makes one.
  void make_pools(std::size_t n);
  // The sessions joining from now on speak: their microphones hear noise.
  void speak() {
    if (!microphones_) microphones_ = std::make_unique<NoiseMicrophones>();
  }
  void leave(std::vector<Party>& parties);
  std::vector<rtc::ConnectionStats> stats() { return registry_->stats(); }

 private:
  // The server's. Each session runs on a pool of its own, as each person's
  // application does; one pool for all would have every session's work wait
  // on the others' and show a join that a real call never sees.
  signal::testing::Runtime rt_{4};
  std::vector<std::unique_ptr<signal::testing::Runtime>> session_rt_;
  std::unique_ptr<signal_server::SignalServer> server_;
  std::string url_;
  std::shared_ptr<PeerRegistry> registry_ = std::make_shared<PeerRegistry>();
  std::unique_ptr<NoiseMicrophones> microphones_;
};

// True once every party sees every other one connected (within two minutes).
bool all_connected(std::vector<Party>& parties);

// The process's CPU time so far, in seconds.
double process_cpu_seconds();

// What a camera call of `n` sessions gave over its measured seconds.
struct CameraFigures {
  std::size_t links = 0;
  double fps_mean = 0, fps_min = 0;     // frames a second reaching each link's remote sink
  double kbps_mean = 0, kbps_min = 0;   // camera bits a second each link sent
  double estimate_kbps_mean = 0;        // the senders' estimates at the end
  double cpu_percent_per_person = 0;    // of one core
  // The process's context switches (every thread's, the benchmark's own and
  // the signaling server's included) per frame that reached a remote sink:
  // a figure to compare the hand-offs between threads before and after.
  double switches_per_frame = 0;
  std::uint32_t width = 0, height = 0;  // of what the cameras sent (the smallest link's)
};

// The CPU per person (of one core) of a call of `n` sessions without cameras,
// whose microphones hear noise, over `seconds` after one second of warm-up;
// nothing when it did not connect.
std::optional<double> audio_call_cpu(Call& call, std::size_t n, int seconds);

// A camera of `width` x `height` at `fps` in every session, for `seconds`
// after one second of warm-up: flat grey frames, or a moving, detailed picture.
// The bitrates and sizes are the camera streams' alone (not the screen's
// placeholder nor audio).
std::optional<CameraFigures> camera_call(Call& call, std::size_t n, int fps,
                                         std::optional<rtc_bridge::test::Picture> picture,
                                         int width, int height, int seconds);

}  // namespace qev::engine::bench
