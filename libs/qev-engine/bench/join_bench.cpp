// Join-to-connected of a call: N sessions start in a fresh room of the
// loopback signaling server over the real media stack, and the time runs
// until every session sees every other one connected (link up, description
// verified, control channel open). The baseline is a bare webrtcbin pair from
// new elements to an open data channel. Teardown is outside both times. The
// join also reports the process's CPU time it took.
// A camera call runs the same sessions with a camera each (flat grey frames,
// or one of several moving, detailed pictures) and reports the frames a
// second that reach every link's remote sink, the camera stream's bitrate
// and size and the estimate per link, and the CPU per person; a bare
// webrtcbin pair sending the same picture, scaled by `videoscale` to a
// camera link's size, at its rate and bitrate, is its reference. An audio
// call runs the sessions without cameras, their microphones hearing noise,
// and reports the CPU per person.
// A call can also be joined with every person in a process of their own, as
// on their own machines: the program then starts itself once per person
// already in the call (`--member`), and the newcomer joins from here. The
// newcomer's first and last link to reach each phase give its timeline per
// link; QEV_BENCH_LOG=debug adds every logged step of every link.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/call_fixture.hpp"
#include "bench/raw_pair.hpp"
#include "qev/core/invite.hpp"
#include "qev/log/filter.hpp"
#include "qev/log/log.hpp"

namespace qev::engine::bench {
namespace {

// Loading the media plugins is not part of a join: a first call does it.
bool warm_up(Call& call) {
  if (!call.ready()) return false;
  auto warm = call.join(2);
  all_connected(warm);
  call.leave(warm);
  return true;
}

void BM_JoinToConnected(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!warm_up(call)) return state.SkipWithError("the signaling server did not start");
  call.make_pools(n);
  // The last party to reach each phase, from the start, summed over the rounds.
  std::array<double, 4> phase_ms{};
  // The process's CPU time while joining: every session's connections are
  // made in this one process, so a bigger call is also more work for it.
  double cpu_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_before = process_cpu_seconds();
    auto parties = call.join(n);
    const bool ok = parties.size() == n && all_connected(parties);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ms += (process_cpu_seconds() - cpu_before) * 1000;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      Clock::time_point last = start;
      for (auto& p : parties) last = std::max(last, p.phases[i].value_or(start));
      phase_ms[i] += std::chrono::duration<double, std::milli>(last - start).count();
    }
    call.leave(parties);
    if (!ok) return state.SkipWithError("the call did not connect fully");
  }
  const char* names[4] = {"listed_ms", "verified_ms", "link_up_ms", "control_open_ms"};
  const double rounds = double(std::max<std::int64_t>(1, state.iterations()));
  for (std::size_t i = 0; i < 4; ++i) state.counters[names[i]] = phase_ms[i] / rounds;
  state.counters["cpu_ms"] = cpu_ms / rounds;
}

// A person of the call in a process of its own (this program with
// `--member`). It writes the number of others whenever it sees a new number
// of them all connected, and leaves when its input is closed.
class Member {
 public:
  Member(const std::string& url, const std::string& secret, std::size_t index) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);  // ours only: the member writes as usual
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Asio's sockets are not closed on exec: the server's would live on in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string i = std::to_string(index);
    const char* argv[] = {"/proc/self/exe", "--member", url.c_str(), secret.c_str(), i.c_str(),
                          nullptr};
    pid_t pid = -1;
    if (const int e = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                                  const_cast<char**>(argv), environ);
        e == 0)
      pid_ = pid;
    else
      std::fprintf(stderr, "a member could not be started: %s\n", std::strerror(e));
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Member() {
    let_go();
    if (pid_ > 0) {
      int status = 0;
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        std::fprintf(stderr, "a member did not leave within 30 s: killed\n");
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Closes its input: it leaves.
  void let_go() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // Never started, or its output ended (it failed or left).
  bool gone() const { return pid_ <= 0 || ended_; }
  // Reads what it wrote; true when the last number was `others`.
  bool connected(std::size_t others) {
    char buffer[256];
    ssize_t n;
    while (from_ >= 0 && (n = read(from_, buffer, sizeof buffer)) > 0) pending_.append(buffer, n);
    if (from_ >= 0 && n == 0) ended_ = true;
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      last_ = std::strtoul(pending_.c_str(), nullptr, 10);
      pending_.erase(0, end + 1);
    }
    return last_ == others;
  }
  // Its CPU time so far, in seconds.
  double cpu_seconds() const {
    clockid_t clock;
    timespec t{};
    if (pid_ <= 0 || clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0)
      return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  std::size_t last_ = SIZE_MAX;
  bool ended_ = false;
};

// The member's side: one session in the room of `secret` until the input closes.
int member_main(const std::string& url, const std::string& secret, std::size_t index) {
  // QEV_BENCH_MEMBER_CPUS=6-11 (or one core): the others on cores of their
  // own, as on machines of their own; the benchmark itself then runs under
  // `taskset` on other cores, so that only the newcomer's own work is measured.
  if (const char* cpus = std::getenv("QEV_BENCH_MEMBER_CPUS")) {
    unsigned first = 0, last = 0;
    const int got = std::sscanf(cpus, "%u-%u", &first, &last);
    if (got == 1) last = first;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = first; got >= 1 && c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    if (CPU_COUNT(&set) == 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "QEV_BENCH_MEMBER_CPUS=%s: not a core or range of cores here\n", cpus);
      return 1;
    }
  }
  {
    // As a person who has been in calls before: the plugins loaded, the
    // certificate made. Alone in a call of two, its first link would make them.
    Call local;
    if (!warm_up(local)) return 1;
  }
  Call call(url);
  auto parties = call.join_room(secret, index, 1);
  if (parties.size() != 1) return 1;
  std::optional<std::size_t> told;
  pollfd input{0, POLLIN, 0};
  for (;;) {
    if (auto k = parties[0].connected_others(); k && k != told) {
      told = k;
      std::printf("%zu\n", *k);
      std::fflush(stdout);
    }
    if (poll(&input, 1, 1) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  call.leave(parties);
  return 0;
}

double members_cpu_seconds(const std::vector<std::unique_ptr<Member>>& members) {
  double sum = 0;
  for (const auto& m : members) sum += m->cpu_seconds();
  return sum;
}

// True once every party here and every member sees `others` all connected
// (within two minutes).
bool call_connected(std::vector<Party>& parties,
                    const std::vector<std::unique_ptr<Member>>& members, std::size_t others) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    bool all = true;
    for (auto& p : parties) all = p.connected(others) && all;
    for (const auto& m : members) {
      all = m->connected(others) && all;
      if (m->gone()) return false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// One person joining a call of N - 1 who are connected already, as a user
// joins: from the newcomer's start until everyone has everyone connected.
// With `apart`, everyone but the newcomer is in a process of their own (see
// Member): the newcomer's process makes its N - 1 connections, each other one
// makes one, as on machines of their own. The CPU is every process's.
void BM_JoinACall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool apart = state.range(1) != 0;
  Call call;
  if (!warm_up(call)) return state.SkipWithError("the signaling server did not start");
  call.make_pools(n);
  double cpu_ms = 0;
  // The newcomer's timeline per link: when its first and its last link
  // reached each phase, summed over the rounds. A gap between the two that
  // grows with the call is work the links wait on one after another.
  std::array<double, 4> first_ms{}, last_ms{};
  for (auto _ : state) {
    const auto secret = core::InviteCode::generate();
    if (!secret) return state.SkipWithError("no room code");
    std::vector<Party> parties;
    std::vector<std::unique_ptr<Member>> members;
    for (std::size_t i = 0; apart && i + 1 < n; ++i)
      members.push_back(std::make_unique<Member>(call.url(), secret->str(), i));
    if (!apart) parties = call.join_room(secret->str(), 0, n - 1);
    if (parties.size() + members.size() != n - 1 || !call_connected(parties, members, n - 2)) {
      call.leave(parties);
      return state.SkipWithError("the call before the newcomer did not connect");
    }
    const auto start = Clock::now();
    const double cpu_before = process_cpu_seconds() + members_cpu_seconds(members);
    for (auto& p : call.join_room(secret->str(), n - 1, 1)) parties.push_back(std::move(p));
    const bool ok = parties.size() + members.size() == n && call_connected(parties, members, n - 1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ms += (process_cpu_seconds() + members_cpu_seconds(members) - cpu_before) * 1000;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      std::vector<double> at;
      for (const auto& [id, phases] : parties.back().link_phases)
        if (phases[i])
          at.push_back(std::chrono::duration<double, std::milli>(*phases[i] - start).count());
      if (at.empty()) continue;
      first_ms[i] += *std::min_element(at.begin(), at.end());
      last_ms[i] += *std::max_element(at.begin(), at.end());
    }
    call.leave(parties);
    for (auto& m : members) m->let_go();  // all at once, as a call ends
    members.clear();
    if (!ok) return state.SkipWithError("the newcomer did not connect fully");
  }
  const double rounds = double(std::max<std::int64_t>(1, state.iterations()));
  state.counters["cpu_ms"] = cpu_ms / rounds;
  const char* names[4] = {"listed", "verified", "link_up", "control_open"};
  for (std::size_t i = 0; i < 4; ++i) {
    state.counters[std::string(names[i]) + "_first_ms"] = first_ms[i] / rounds;
    state.counters[std::string(names[i]) + "_last_ms"] = last_ms[i] / rounds;
  }
}

// N sessions each with a camera at F frames a second for 6 s; the last 5 s
// count. Flat grey 640x480 frames (picture -1; a 20 fps camera is the
// reference: nothing to thin), or a moving, detailed 1280x720 picture (one of
// rtc_bridge::test::Picture), which the links send at a third of the size,
// up to 120 kbit/s and 20 frames a second; the bare webrtcbin pair below
// sends that size and rate.
void BM_CameraCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto fps = static_cast<int>(state.range(1));
  std::optional<rtc_bridge::test::Picture> picture;
  if (state.range(2) >= 0) picture = static_cast<rtc_bridge::test::Picture>(state.range(2));
  if (picture) state.SetLabel(std::string(rtc_bridge::test::picture_name(*picture)));
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  for (auto _ : state) {
    const auto f = camera_call(call, n, fps, picture, picture ? 1280 : 640, picture ? 720 : 480, 5);
    if (!f) return state.SkipWithError("the call did not connect fully");
    state.counters["links"] = double(f->links);
    state.counters["fps_per_link_mean"] = f->fps_mean;
    state.counters["fps_per_link_min"] = f->fps_min;
    state.counters["kbps_per_link_mean"] = f->kbps_mean;
    state.counters["kbps_per_link_min"] = f->kbps_min;
    state.counters["estimate_kbps_mean"] = f->estimate_kbps_mean;
    state.counters["cpu_percent_per_person"] = f->cpu_percent_per_person;
    state.counters["cpu_percent_of_a_core"] = f->cpu_percent_per_person * double(n);
    state.counters["switches_per_frame"] = f->switches_per_frame;
    state.counters["width"] = f->width;
    state.counters["height"] = f->height;
    state.SetIterationTime(5);
  }
}

// N sessions without cameras (camera off, microphone on and hearing noise)
// for 10 s: the CPU per person, beside BM_RawPairAudio's per peer with sound.
void BM_AudioCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  for (auto _ : state) {
    const auto cpu = audio_call_cpu(call, n, 10);
    if (!cpu) return state.SkipWithError("the call did not connect fully");
    state.counters["cpu_percent_per_person"] = *cpu;
    state.counters["cpu_percent_of_a_core"] = *cpu * double(n);
    state.SetIterationTime(10);
  }
}

// A moving picture of a 1280x720 camera at the size, frame rate and bitrate
// a camera link sends.
void BM_RawPairVideo(benchmark::State& state) {
  const auto picture = static_cast<rtc_bridge::test::Picture>(state.range(0));
  state.SetLabel(std::string(rtc_bridge::test::picture_name(picture)));
  for (auto _ : state) {
    rtc_bridge::bench::RawPair pair(
        rtc_bridge::bench::RawVideo{426, 240, 20, 120'000, static_cast<int>(picture), 1280, 720});
    if (!pair.connect()) return state.SkipWithError("the raw pair did not connect");
    const auto f = pair.send_video(std::chrono::seconds(1), std::chrono::seconds(5));
    state.counters["fps"] = f.frames_per_second;
    state.counters["kbps"] = f.bits_per_second / 1000;
    state.SetIterationTime(5);
  }
}

// A bare webrtcbin pair sending Opus both ways (pink noise, or silence with
// 0) for 10 s after one of warm-up: the CPU per peer, beside BM_AudioCall's
// per person.
void BM_RawPairAudio(benchmark::State& state) {
  const bool sound = state.range(0) != 0;
  for (auto _ : state) {
    rtc_bridge::bench::RawPair pair(std::nullopt, rtc_bridge::bench::RawAudio{sound});
    if (!pair.connect()) return state.SkipWithError("the raw pair did not connect");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_percent_per_peer"] = 100 * (process_cpu_seconds() - cpu_before) / wall / 2;
    state.SetIterationTime(10);
  }
}

void BM_ConnectRawPair(benchmark::State& state) {
  rtc_bridge::bench::RawPair().connect();  // loads the plugins
  for (auto _ : state) {
    const auto start = Clock::now();
    auto pair = std::make_unique<rtc_bridge::bench::RawPair>();
    const bool ok = pair->connect();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    pair.reset();
    if (!ok) return state.SkipWithError("the raw pair did not connect");
  }
}

BENCHMARK(BM_ConnectRawPair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_RawPairVideo)
    ->ArgName("picture")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
// Ten rounds each: now and then one round of five takes three to four times
// the others, and with three rounds that one set the mean.
BENCHMARK(BM_JoinToConnected)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_JoinACall)
    ->ArgNames({"people", "apart"})
    ->Args({2, 0})
    ->Args({5, 0})
    ->Args({2, 1})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_RawPairAudio)
    ->ArgName("sound")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_AudioCall)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_CameraCall)
    ->ArgNames({"people", "fps", "picture"})
    ->Args({2, 20, -1})
    ->Args({2, 30, -1})
    ->Args({5, 30, -1})
    ->ArgsProduct({{2, 5}, {20}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// QEV_BENCH_LOG=<filter>: the log's events on standard error, each with
// its time in microseconds and its thread, as a timeline of the links.
class TimelineLog final : public log::Subscriber {
 public:
  void on_event(const log::Event& e) override {
    std::string line = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                          Clock::now().time_since_epoch())
                                          .count()) +
                       ' ' + std::to_string(getpid()) + '/' + std::to_string(gettid()) + ' ' +
                       std::string(e.target()) + ": " + e.message();
    for (const auto& f : e.fields()) {
      line += ' ';
      line += f.name;
      line += '=';
      switch (f.value.kind) {
        case log::FieldKind::Signed:
          line += std::to_string(f.value.i);
          break;
        case log::FieldKind::Unsigned:
          line += std::to_string(f.value.u);
          break;
        case log::FieldKind::Double:
          line += std::to_string(f.value.d);
          break;
        case log::FieldKind::Bool:
          line += f.value.b ? "true" : "false";
          break;
        case log::FieldKind::Text:
          line += f.value.text;
          break;
        case log::FieldKind::Debug:
          line += f.value.debug.to_string();
          break;
      }
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

}  // namespace
}  // namespace qev::engine::bench

int main(int argc, char** argv) {
  if (const char* filter = std::getenv("QEV_BENCH_LOG"))
    if (auto f = qev::log::Filter::parse(filter))
      qev::log::set_global_subscriber(std::make_unique<qev::engine::bench::TimelineLog>(),
                                      std::move(*f));
  if (argc == 5 && std::string_view(argv[1]) == "--member")
    return qev::engine::bench::member_main(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
