#pragma once
// The end-to-end harness of application processes: a temporary root with
// the loopback signaling server, a private PulseAudio daemon (null sinks
// for playout and null sources as microphones, for a first and a second
// user), Xvfb when asked, and any
// number of call peers (`qev-call-peer`), each with its own HOME,
// XDG_RUNTIME_DIR, data and settings folders and a memory secret store.
// Peers are driven one request line at a time; everything started is
// stopped by its process id when the harness goes.
//
// For tones, a test asks for a source that carries one in real time (a sine played into a null sink
// of its own, its monitor remapped). Xvfb runs on a free display it picks itself and is never reset
// when a client leaves. A peer may get a keyring of its own (a private session bus with
// gnome-keyring, kept across restarts), be restarted in its folders, run page commands through the
// app's dispatch and read the clipboard as a second client. `start_app_with_pages` starts `qev`
// itself with its windows' pages reached through the web engine's remote inspector on a loopback
// port of its own.
//
// Peer flags: `--suite` adds the suite module (with the store's helper tool as the sibling
// application); `--panel` opens the panel with its page (`page <expression>` reads it); `--windows`
// makes the share window and the annotation overlay follow the snapshot (`page@<window>
// <expression>` reads a window's page, `window <label>` its X geometry, stacking and input shape).
//
// Test programs: `qev_app_e2e_tests` (two users through their panels and call windows: call, share,
// recording handed to Gofa, settings, chat); `qev_share_e2e_tests` (a window share between
// processes with curtain, pause, resume, stop, remote control, pen and a flooded input queue, and a
// recording of three voices and two shares); `qev_contact_chat_e2e_tests` (label `net`, under
// `scripts/netns-run`: chat outside a call, a namesake gets nothing, chats and unread counts
// survive a restart). `qev_app_e2e_figures` and `qev_share_figures` (label `perf`) measure join
// time, call CPU, and the share's frame rate, delays and CPU at 1080p.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::call_harness {

using namespace std::chrono_literals;

// Polls `ready` until it holds (every 20 ms for a second, then every 100 ms);
// false when `limit` passed first.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// A child process with its standard input and output as pipes (or none).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // `env` entries replace or add to the harness's own environment; an entry
  // "NAME" without "=" removes the variable. Standard error goes to `log`.
  bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& log, bool pipes);
  // One line of standard output, or nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool write_line(const std::string& line);
  // Writes `data` as it is and closes the child's standard input.
  bool write_and_close(const std::string& data);
  // False once the child has ended (then reaped: stop() has nothing left to end).
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = 5s);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The last `bytes` of a log file with its name, for a failure message.
std::string tail_of(const std::filesystem::path& file, std::size_t bytes = 4096);

class Peer {
 public:
  Peer(std::string name, std::filesystem::path root)
      : name_(std::move(name)), root_(std::move(root)) {}
  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }
  Process& process() { return process_; }

  // The reply line to `line` (empty when none came in time). A reply that
  // comes after its request was given up on is skipped by the next request.
  std::string request(const std::string& line, std::chrono::milliseconds limit = 60s);
  // An empty object when no snapshot came in time.
  nlohmann::json snapshot();
  // Polls the snapshot until `pred` holds; false after `limit`.
  bool wait_snapshot(const std::function<bool(const nlohmann::json&)>& pred,
                     std::chrono::milliseconds limit = 120s);
  // The own participant id of the current call, once its first view has
  // brought it; empty when none came within `limit`.
  std::string id(std::chrono::milliseconds limit = 60s);
  // Audio packets received from `peer` so far; -1 without a connection.
  std::int64_t audio_from(const std::string& peer);
  // Video frames decoded from `peer` so far; -1 without a connection.
  std::int64_t video_from(const std::string& peer);
  // A page command through the dispatch: "ok", "ok <reply>" or "error <text>".
  std::string command(const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object());

 private:
  friend class Harness;
  std::string name_;
  std::filesystem::path root_;
  Process process_;
  std::size_t unanswered_ = 0;  // requests whose reply has not been read yet
  // How it was started, for a restart.
  std::vector<std::string> args_, env_;
};

// The window helper's commands (see tools/capture-window-helper), one per
// call; the input it reports is kept in order.
class WindowHelper {
 public:
  Process& process() { return process_; }
  // True when the helper answered "ok".
  bool run(const std::string& command);
  // The id of a window made by `run("window NAME ...")`, 0 when unknown.
  unsigned long window(const std::string& name) const;
  // The screen's pixel at x, y as 0xRRGGBB, as the display shows it (what
  // every window above it leaves visible); nothing when it cannot be read.
  std::optional<std::uint32_t> pixel(int x, int y);
  // The screen's pixels in the rectangle as the display shows them, row by
  // row as 0xRRGGBB, passed through `file`; empty when they cannot be read.
  std::vector<std::uint32_t> shot(int x, int y, int width, int height,
                                  const std::filesystem::path& file);
  // The viewable windows titled `title` as the screen shows them: x, y,
  // width and height of each (its client area, not a frame around it).
  std::vector<std::array<int, 4>> geometry(const std::string& title);
  // Asks the viewable windows titled `title` of `width` x `height` to close, as a window
  // manager's close button does; how many were asked, -1 when the helper failed.
  int close(const std::string& title, int width, int height);
  // The next input report within `limit`.
  std::optional<std::string> report(std::chrono::milliseconds limit = 10s);

 private:
  // Sends `command` and reads up to "ok" (true) or an error or the end
  // (false); `take` is offered each other line first, and what it does not
  // take (false) is kept as a report.
  bool exchange(const std::string& command, const std::function<bool(const std::string&)>& take);

  Process process_;
  std::map<std::string, unsigned long> created_;
  std::deque<std::string> reports_;
};

// The application (`qev`) with its windows' pages reached through the web
// engine's remote inspector, which the harness turns on for it on a loopback
// port of its own (WEBKIT_INSPECTOR_HTTP_SERVER): script is evaluated in the
// page of a window as a user's clicks would run it.
// One process's memory, in KiB (smaps_rollup): resident, proportional share,
// and the share that is anonymous (heaps, stacks), of files (code, fonts,
// caches) and of shared memory; and its number of threads.
struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  std::uint64_t rss_kib = 0, pss_kib = 0, pss_anon_kib = 0, pss_file_kib = 0, pss_shmem_kib = 0;
  std::uint64_t threads = 0;
};

class AppWithPages {
 public:
  AppWithPages(std::string name, int inspector_port);
  ~AppWithPages();
  AppWithPages(const AppWithPages&) = delete;
  AppWithPages& operator=(const AppWithPages&) = delete;
  const std::string& name() const { return name_; }
  Process& process() { return process_; }
  // The addresses of the pages the process shows now.
  std::vector<std::string> pages();
  // `expression` in the page whose address contains `page` (e.g. "pill.html"),
  // as JSON; null when there is no such page or the script threw.
  nlohmann::json eval(const std::string& page, const std::string& expression);
  // What the web engine draws of the page in the rectangle (CSS pixels of
  // its viewport), as a PNG data URL; empty when it cannot be taken.
  std::string picture(const std::string& page, int x, int y, int width, int height);
  // Polls `expression` until it gives `want`; false after `limit`.
  bool wait_for(const std::string& page, const std::string& expression, const nlohmann::json& want,
                std::chrono::milliseconds limit = 60s);
  // The CPU time (user and system) used so far, in seconds: by the process
  // and the web engine's processes under it, or by the process alone.
  double cpu_seconds(bool with_web_engine = true) const;
  // The web engine's page processes running under the process now.
  std::size_t web_processes() const;
  // What the process and each web engine process under it hold now.
  std::vector<ProcessMemory> memory() const;

 private:
  struct Target;
  Target* target(const std::string& page);
  // The result of one inspector command in the page; null when none came.
  nlohmann::json call(const std::string& page, const std::string& method,
                      const nlohmann::json& params);

  std::string name_;
  int port_;
  Process process_;
  std::map<std::string, std::unique_ptr<Target>> targets_;  // by socket path
  int next_id_ = 1;
};

// What a peer or an application process gets beyond the harness's own.
struct ProcessOptions {
  std::vector<std::string> args;  // after the program's own
  std::vector<std::string> env;   // as Process::spawn takes them
  // Written as the settings file before the start (the signaling address
  // of the harness is put in).
  nlohmann::json settings = nlohmann::json::object();
  // A Secret Service of its own (a private session bus with an unlocked
  // gnome-keyring, kept across restarts) in place of the memory store, so
  // that contacts and identity outlive the process.
  bool keyring = false;
};

class Harness {
 public:
  struct Options {
    bool xvfb = false;
    std::string screen = "1280x800x24";  // Xvfb's screen 0
    // A window manager (openbox) on the Xvfb display; without one the
    // windows place themselves.
    bool window_manager = false;
    // A source "qev_tone_<hz>" that carries a sine of each frequency in real
    // time, for a peer to take as its microphone (PULSE_SOURCE).
    std::vector<int> tones;
  };
  // Everything under a fresh temporary root; the error names what did not start.
  static std::unique_ptr<Harness> start(Options options, std::string& error);
  ~Harness();

  const std::string& signaling_url() const { return signaling_url_; }
  // The Xvfb display (":N"), empty without one.
  const std::string& display() const { return display_; }
  const std::filesystem::path& root() const { return root_; }
  // The private PulseAudio server, as PULSE_SERVER names it.
  const std::string& pulse_server() const { return pulse_server_; }
  // The daemon's devices that its streams use now, one name per stream: the
  // sinks of playback streams, or the sources that recordings read from.
  std::vector<std::string> devices_in_use(bool playback) const;
  // A new peer process; null when it did not report ready.
  Peer* add_peer(const std::string& name, const ProcessOptions& options = {});
  // The application itself (`qev`) in folders of its own like a peer's, on
  // the harness's display and PulseAudio; null when it did not start.
  std::unique_ptr<Process> start_app(const std::string& name, const ProcessOptions& options);
  // The same, with its pages reachable (see AppWithPages); null when it did
  // not start or its panel page did not come within a minute.
  std::unique_ptr<AppWithPages> start_app_with_pages(const std::string& name,
                                                     const ProcessOptions& options);
  // The folders of a peer or application by name.
  std::filesystem::path folder(const std::string& name) const { return root_ / name; }
  std::vector<std::unique_ptr<Peer>>& peers() { return peers_; }
  // Stops every peer (asking each to quit first).
  void stop_peers();
  // Quits the peer and starts it again in the same folders (settings, data
  // and keyring kept); false when it did not report ready.
  bool restart_peer(Peer& peer);
  // A private session bus named `name` (a dbus-daemon of its own), its address; empty when it did
  // not start. The same name gives the same bus.
  std::string session_bus(const std::string& name);
  // Test windows on the display, made by tools/capture-window-helper in a
  // process of its own; null without a display or when it did not start.
  WindowHelper* windows();

  // Where the programs are (set by the build).
  static std::string peer_program();
  static std::string signal_server_program();
  static std::string window_helper_program();
  static std::string app_program();
  // The suite store's helper tool (a sibling application in tests).
  static std::string graph_helper_program();

 private:
  // The environment of a process with its folders under `root`, which it makes.
  std::vector<std::string> process_env(const std::filesystem::path& root,
                                       const ProcessOptions& options) const;

  std::filesystem::path root_;
  std::string signaling_url_;
  std::string pulse_server_;
  std::string display_;
  Process signal_server_, pulse_, xvfb_, window_manager_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<WindowHelper> windows_;
  // A private session bus with its keyring daemon, by peer name.
  struct Keyring {
    Process bus, daemon;
    std::string address;
  };
  // The bus address of `name`'s keyring, started on first use; empty when it did not come up.
  std::string keyring_bus(const std::string& name);
  std::map<std::string, std::unique_ptr<Keyring>> keyrings_;
  struct Bus {
    Process daemon;
    std::string address;
  };
  std::map<std::string, std::unique_ptr<Bus>> buses_;
};

}  // namespace qev::call_harness
