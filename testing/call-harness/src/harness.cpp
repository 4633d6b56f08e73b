#include "qev/call_harness/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace qev::call_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The harness's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry);
  }
  for (const auto& c : changes) {
    const auto eq = c.find('=');
    if (eq == std::string::npos)
      vars.erase(c);
    else
      vars[c.substr(0, eq)] = c;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(std::move(v));
  return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

}  // namespace

bool Process::spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path& log, bool pipes) {
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0))
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> a = args, e = environment(env);
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Process::write_line(const std::string& line) {
  if (in_ < 0) return false;
  const std::string data = line + "\n";
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void Process::stop(std::chrono::milliseconds grace) {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, grace);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

std::string Peer::request(const std::string& line, std::chrono::milliseconds limit) {
  if (!process_.write_line(line)) return {};
  return process_.read_line(limit).value_or("");
}

nlohmann::json Peer::snapshot() {
  return nlohmann::json::parse(request("snapshot", 30s), nullptr, false);
}

bool Peer::wait_snapshot(const std::function<bool(const nlohmann::json&)>& pred,
                         std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto s = snapshot();
        return s.is_object() && pred(s);
      },
      limit);
}

std::string Peer::id() {
  const auto s = snapshot();
  if (!s.is_object() || !s["me"].is_object() || !s["me"]["id"].is_string()) return {};
  return s["me"]["id"].get<std::string>();
}

std::int64_t Peer::audio_from(const std::string& peer) {
  const auto reply = request("audio " + peer, 30s);
  return reply.empty() ? -1 : std::strtoll(reply.c_str(), nullptr, 10);
}

std::int64_t Peer::video_from(const std::string& peer) {
  const auto reply = request("video " + peer, 30s);
  return reply.empty() ? -1 : std::strtoll(reply.c_str(), nullptr, 10);
}

std::string Peer::command(const std::string& name, const nlohmann::json& args) {
  return request("command " + name + " " + args.dump());
}

bool WindowHelper::run(const std::string& command) {
  if (!process_.write_line(command)) return false;
  for (;;) {
    auto line = process_.read_line(30s);
    if (!line) return false;
    if (*line == "ok") return true;
    if (line->starts_with("error")) return false;
    if (line->starts_with("created ")) {
      const auto sp = line->rfind(' ');
      created_[line->substr(8, sp - 8)] = std::stoul(line->substr(sp + 1));
    } else {
      reports_.push_back(std::move(*line));
    }
  }
}

unsigned long WindowHelper::window(const std::string& name) const {
  const auto it = created_.find(name);
  return it == created_.end() ? 0 : it->second;
}

std::optional<std::string> WindowHelper::report(std::chrono::milliseconds limit) {
  if (reports_.empty()) return process_.read_line(limit);
  auto r = std::move(reports_.front());
  reports_.pop_front();
  return r;
}

WindowHelper* Harness::windows() {
  if (windows_) return windows_.get();
  if (display_.empty()) return nullptr;
  auto helper = std::make_unique<WindowHelper>();
  if (!helper->process().spawn({window_helper_program()}, {"DISPLAY=" + display_},
                               root_ / "window-helper.log", true) ||
      helper->process().read_line(30s) != "ready")
    return nullptr;
  windows_ = std::move(helper);
  return windows_.get();
}

std::unique_ptr<Harness> Harness::start(Options options, std::string& error) {
  // A peer that died must fail the request written to it, not end the test
  // process before it stops the daemons it started.
  ::signal(SIGPIPE, SIG_IGN);
  auto h = std::unique_ptr<Harness>(new Harness());
  std::string pattern = (fs::temp_directory_path() / "qev-call-harness.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error = "no temporary folder";
    return nullptr;
  }
  h->root_ = pattern;

  // The signaling server tells its address on its first line.
  if (!h->signal_server_.spawn({signal_server_program(), "--address", "127.0.0.1", "--port", "0"},
                               {}, h->root_ / "signal-server.log", true)) {
    error = "the signaling server did not start";
    return nullptr;
  }
  const auto line = h->signal_server_.read_line(30s);
  constexpr std::string_view kPrefix = "listening on ";
  if (!line || !line->starts_with(kPrefix)) {
    error = "the signaling server did not report its address";
    return nullptr;
  }
  h->signaling_url_ = line->substr(kPrefix.size());

  // PulseAudio in a runtime folder of its own, reached by every peer through its socket.
  const fs::path pulse_home = h->root_ / "pulse";
  fs::create_directories(pulse_home / "runtime");
  fs::permissions(pulse_home / "runtime", fs::perms::owner_all);
  const fs::path socket = pulse_home / "native";
  h->pulse_server_ = "unix:" + socket.string();
  std::vector<std::string> pulse_args{
      "pulseaudio",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "-n",
      "--use-pid-file=no",
      "--load=module-null-sink sink_name=qev_speaker",
      "--load=module-null-source source_name=qev_microphone",
      "--load=module-null-source source_name=qev_microphone_b",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
  for (int hz : options.tones)
    pulse_args.push_back("--load=module-sine-source source_name=qev_tone_" + std::to_string(hz) +
                         " rate=48000 frequency=" + std::to_string(hz));
  if (!h->pulse_.spawn(pulse_args,
                       {"HOME=" + pulse_home.string(),
                        "XDG_RUNTIME_DIR=" + (pulse_home / "runtime").string(), "PULSE_SERVER"},
                       h->root_ / "pulseaudio.log", false) ||
      !wait_until([&] { return fs::exists(socket); }, 10s)) {
    error = "the PulseAudio daemon did not start";
    return nullptr;
  }

  if (options.xvfb) {
    for (int display = 90; display < 140 && h->display_.empty(); ++display) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) continue;
      const std::string name = ":" + std::to_string(display);
      if (!h->xvfb_.spawn({"Xvfb", name, "-nolisten", "tcp", "-screen", "0", options.screen}, {},
                          h->root_ / "xvfb.log", false))
        break;
      if (wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s))
        h->display_ = name;
      else
        h->xvfb_.stop();
    }
    if (h->display_.empty()) {
      error = "Xvfb did not start";
      return nullptr;
    }
  }
  return h;
}

std::vector<std::string> Harness::process_env(const fs::path& root,
                                              const ProcessOptions& options) const {
  for (const char* sub : {"home", "runtime", "data", "config"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  nlohmann::json settings = options.settings;
  settings["signaling"]["url"] = signaling_url_;
  if (!settings.contains("ice")) settings["ice"]["stun"] = nlohmann::json::array();
  std::ofstream(root / "config" / "settings.json") << settings.dump();
  std::vector<std::string> env{"HOME=" + (root / "home").string(),
                               "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                               "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(),
                               "XDG_DATA_HOME=" + (root / "home" / ".local" / "share").string(),
                               "QEV_DATA_DIR=" + (root / "data").string(),
                               "QEV_CONFIG_DIR=" + (root / "config").string(),
                               "QEV_SECRET_STORE=memory",
                               "PULSE_SERVER=" + pulse_server_,
                               "PULSE_SINK=qev_speaker",
                               "PULSE_SOURCE=qev_microphone",
                               "QEV_NO_REAL_DEVICES",
                               "TAVRO_HERMETIC",
                               "TAVRO_CONTAINER_DIR"};
  env.push_back(display_.empty() ? std::string("DISPLAY") : "DISPLAY=" + display_);
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

Peer* Harness::add_peer(const std::string& name, const ProcessOptions& options) {
  const fs::path root = root_ / name;
  auto peer = std::make_unique<Peer>(name, root);
  const auto env = process_env(root, options);
  std::vector<std::string> args{peer_program(), "--signaling", signaling_url_};
  args.insert(args.end(), options.args.begin(), options.args.end());
  if (!peer->process().spawn(args, env, root / "peer.log", true)) return nullptr;
  if (peer->process().read_line(60s) != "ready") return nullptr;
  peers_.push_back(std::move(peer));
  return peers_.back().get();
}

std::unique_ptr<Process> Harness::start_app(const std::string& name,
                                            const ProcessOptions& options) {
  const fs::path root = root_ / name;
  auto env = process_env(root, options);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("GTK_USE_PORTAL=0");
  std::vector<std::string> args{app_program()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto app = std::make_unique<Process>();
  if (!app->spawn(args, env, root / "app.log", false)) return nullptr;
  return app;
}

void Harness::stop_peers() {
  for (auto& p : peers_) {
    p->process().write_line("quit");
    p->process().read_line(60s);
    p->process().stop();
  }
  peers_.clear();
}

Harness::~Harness() {
  stop_peers();
  if (windows_) windows_->process().stop();
  xvfb_.stop();
  pulse_.stop();
  signal_server_.stop();
  std::error_code ec;
  if (!std::getenv("QEV_HARNESS_KEEP")) fs::remove_all(root_, ec);
}

std::string Harness::peer_program() {
  return QEV_CALL_PEER_PROGRAM;
}
std::string Harness::signal_server_program() {
  return QEV_SIGNAL_SERVER_PROGRAM;
}
std::string Harness::window_helper_program() {
  return QEV_WINDOW_HELPER_PROGRAM;
}
std::string Harness::app_program() {
  return QEV_APP_PROGRAM;
}
std::string Harness::graph_helper_program() {
  return QEV_GRAPH_HELPER_PROGRAM;
}

}  // namespace qev::call_harness
