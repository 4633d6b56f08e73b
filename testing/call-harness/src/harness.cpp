/*
 * Runs a call test's programs on private services: a signaling server, a PulseAudio daemon and, on
 * request, Xvfb with openbox. Harness::start brings these up inside one temporary folder, and
 * process_env turns their addresses into the environment and settings of peers and applications.
 * Process spawns a child, exchanges lines over its stdin and stdout and reaps it; Peer and
 * WindowHelper build request and reply protocols on it. AppWithPages reaches an application's web
 * pages through the WebKit inspector, over HTTP and WebSocket. Conditions are awaited by polling
 * in wait_until, and the Harness destructor stops the services before the folder goes.
 */
#include "qev/call_harness/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace qev::call_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The harness's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  // Keyed by name so that a later change replaces or removes an earlier one: with A=1 inherited,
  // the changes "A=2", "A" leave no A at all. Callers rely on this order when they append
  // overrides to a list that already sets the same name.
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

// A loopback TCP connection to `port`, or -1.
int connect_loopback(int port) {
  // Close-on-exec keeps the children spawned later from inheriting the connection and holding it
  // open after this process closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and goes on with the
    // rest. MSG_NOSIGNAL turns a connection closed by the other side into an error return instead
    // of SIGPIPE.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what arrives before `until`; false at the end of the stream or the time.
bool read_more(int fd, std::string& into, Clock::time_point until) {
  // The time left is computed anew from the fixed deadline on each call, so a caller that loops
  // over many small reads still ends at `until`.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// A loopback port that nothing listens on just now.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays zero in the bind, which makes the kernel pick a free one; getsockname then
  // tells which. A failure at any step leaves `port` at 0, which start_app_with_pages takes as
  // "none".
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The inspector's list of pages: (address, socket path) of each.
std::vector<std::pair<std::string, std::string>> inspector_targets(int port) {
  std::vector<std::pair<std::string, std::string>> out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  std::string reply;
  if (write_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    // The request asks for "Connection: close", so the end of the stream marks the end of the page
    // and no length needs parsing. The 10 seconds cover the whole reply, not each read.
    const auto until = Clock::now() + 10s;
    while (read_more(fd, reply, until)) {
    }
  }
  ::close(fd);
  constexpr std::string_view kUrl = "class=\"targeturl\">", kSocket = "/socket/";
  // Reads the listing as plain text: the address runs from the marker to the next '<', and the
  // socket path from the following "/socket/" to the next single quote. An entry cut short ends
  // the scan, and those before it are kept.
  for (std::size_t at = reply.find(kUrl); at != std::string::npos; at = reply.find(kUrl, at)) {
    at += kUrl.size();
    const auto url_end = reply.find('<', at);
    const auto socket = reply.find(kSocket, at);
    if (url_end == std::string::npos || socket == std::string::npos) break;
    const auto socket_end = reply.find('\'', socket);
    if (socket_end == std::string::npos) break;
    out.emplace_back(reply.substr(at, url_end - at), reply.substr(socket, socket_end - socket));
  }
  return out;
}

// The processes running now, with their parent, name, state and CPU seconds.
struct ProcessInfo {
  pid_t parent = 0;
  std::string name;
  std::string state;
  double seconds = 0;
};
std::map<pid_t, ProcessInfo> processes() {
  std::map<pid_t, ProcessInfo> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  // A process may end between the listing and the read of its stat file. The line is then empty,
  // no parenthesis is found, and the entry is skipped.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    // The name stands in parentheses and may itself contain spaces or a ')', so it ends at the
    // last ')' of the line and the fields are split only after that.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Skipping ") " makes the state, field 3 of the line, f[0]; field n is thus f[n - 3], which
    // puts utime at f[11] and stime at f[12]. With 100 ticks a second, 250 and 50 ticks give 3
    // seconds.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v && f.size() < 13;) f.push_back(v);
    if (f.size() < 13) continue;
    // After the name: state, ppid, ... utime (14th field) and stime (15th).
    out[std::stoi(name)] = {std::stoi(f[1]), stat.substr(open + 1, close - open - 1), f[0],
                            (std::stod(f[11]) + std::stod(f[12])) / tick};
  }
  return out;
}

// `pid` with every process below it.
std::set<pid_t> tree_of(pid_t pid, const std::map<pid_t, ProcessInfo>& procs) {
  std::set<pid_t> tree{pid};
  // Repeats until a whole pass adds nothing. The map is ordered by pid, and a child can have a
  // lower number than its parent once pids wrap around, so a single pass could meet the child
  // before its parent is in the tree.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, info] : procs)
      if (!tree.contains(p) && tree.contains(info.parent)) grew = tree.insert(p).second;
  }
  return tree;
}

// The CPU seconds of `pid`, with every process below it (the web engine's) or alone.
double tree_cpu_seconds(pid_t pid, bool below) {
  const auto procs = processes();
  // Only processes alive in this snapshot count. When a child ends, its time drops out of the sum,
  // so a later total can be lower than an earlier one.
  double total = 0;
  for (pid_t p : below ? tree_of(pid, procs) : std::set<pid_t>{pid})
    if (auto it = procs.find(p); it != procs.end()) total += it->second.seconds;
  return total;
}

// One process's memory from its smaps_rollup and status; nothing once it is gone.
std::optional<ProcessMemory> process_memory(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  ProcessMemory m;
  m.pid = pid;
  std::ifstream comm(dir / "comm");
  if (!std::getline(comm, m.name)) return std::nullopt;
  // The colon must follow the key directly, otherwise "Pss" would also match the "Pss_Anon:" line.
  // For "Rss:    1200 kB" strtoull skips the blanks, reads 1200 and stops at the unit.
  const auto kib = [](const std::string& line, std::string_view key, std::uint64_t& out) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      out = std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  };
  std::ifstream rollup(dir / "smaps_rollup");
  // Stays false when smaps_rollup gives no line, because the process is gone or the file may not
  // be read. The caller then gets nothing rather than a row of zeros.
  bool any = false;
  for (std::string line; std::getline(rollup, line); any = true) {
    kib(line, "Rss", m.rss_kib);
    kib(line, "Pss", m.pss_kib);
    kib(line, "Pss_Anon", m.pss_anon_kib);
    kib(line, "Pss_File", m.pss_file_kib);
    kib(line, "Pss_Shmem", m.pss_shmem_kib);
  }
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);) kib(line, "Threads", m.threads);
  if (!any) return std::nullopt;
  return m;
}

}  // namespace

// Calls `ready` repeatedly until it holds or the limit passes. A call in progress is not
// interrupted, so a slow `ready` can make the wait last longer than `limit`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto until = start + limit;
  while (Clock::now() < until) {
    if (ready()) return true;
    // A poll asks a sanitizer-built process for a whole snapshot or a page for
    // an evaluation (several ms of its CPU): past the first second, when what
    // is awaited is a connection or a timer, ten a second are enough.
    std::this_thread::sleep_for(Clock::now() - start < 1s ? 20ms : 100ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes a zero limit test the condition once.
  return ready();
}

// One page's inspector connection (a WebSocket) and the page target behind it.
struct AppWithPages::Target {
  // Owned by the Target and closed with it, so dropping a Target from the map ends its connection.
  int fd = -1;
  std::string inner;   // the page's target id, from Target.targetCreated
  std::string buffer;  // read, not yet a whole frame
  ~Target() {
    if (fd >= 0) ::close(fd);
  }

  bool open(int port, const std::string& path) {
    fd = connect_loopback(port);
    if (fd < 0) return false;
    if (!write_all(fd, "GET " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    // One deadline covers both the upgrade reply and the wait for the page's target id.
    const auto until = Clock::now() + 10s;
    while (buffer.find("\r\n\r\n") == std::string::npos)
      if (!read_more(fd, buffer, until)) return false;
    if (!buffer.starts_with("HTTP/1.1 101")) return false;
    // Only the HTTP header is removed: the first frames may have arrived in the same read, and
    // next() has to find them at the start of `buffer`.
    buffer.erase(0, buffer.find("\r\n\r\n") + 4);
    // The page announces itself first.
    while (inner.empty())
      if (!next(until)) return false;
    return true;
  }

  // Sends the text as one unfragmented WebSocket frame. False means the connection failed, perhaps
  // with part of the frame already out, so call() drops the connection afterwards.
  bool send(const std::string& text) {
    // 0x81 is the final-fragment bit with the text opcode. The bit 0x80 in the next byte announces
    // the mask, and the length takes 1, 3 or 9 bytes, high byte first: 100 gives E4, while 300
    // gives FE 01 2C.
    std::string frame{char(0x81)};
    const auto n = text.size();
    if (n < 126) {
      frame += char(0x80 | n);
    } else if (n < 65536) {
      frame += char(0x80 | 126);
      frame += char(n >> 8);
      frame += char(n & 0xff);
    } else {
      frame += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += char((std::uint64_t(n) >> (8 * i)) & 0xff);
    }
    // The protocol requires a client to mask what it sends. The key is fixed, since it only has to
    // match the XOR applied to the payload below.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) frame += char(text[i] ^ mask[i % 4]);
    return write_all(fd, frame);
  }

  // The next whole message (keeping the page's target id up to date); none
  // at the time or when the connection ended.
  std::optional<nlohmann::json> next(Clock::time_point until) {
    std::string message;
    // Each turn takes one frame off `buffer`. A frame that has not fully arrived by the deadline
    // stays there, because nothing is erased before the whole frame is present.
    for (;;) {
      while (buffer.size() < 2)
        if (!read_more(fd, buffer, until)) return std::nullopt;
      const auto* b = reinterpret_cast<const std::uint8_t*>(buffer.data());
      // The low seven bits are the length itself up to 125; 126 means that two more bytes hold it
      // and 127 means eight, hence headers of 4 and 10 bytes. Frames from the server carry no
      // mask, so the payload begins right after the header.
      std::uint64_t len = b[1] & 0x7f;
      std::size_t header = 2;
      if (len == 126) header = 4;
      if (len == 127) header = 10;
      while (buffer.size() < header)
        if (!read_more(fd, buffer, until)) return std::nullopt;
      // Taken again because read_more appends to `buffer`, which may move its storage and leave
      // the earlier pointer dangling.
      b = reinterpret_cast<const std::uint8_t*>(buffer.data());
      if (header > 2) {
        len = 0;
        for (std::size_t i = 2; i < header; ++i) len = (len << 8) | b[i];
      }
      while (buffer.size() < header + len)
        if (!read_more(fd, buffer, until)) return std::nullopt;
      const std::uint8_t op = buffer[0] & 0x0f;
      const bool fin = buffer[0] & 0x80;
      // Opcode 8 is the close frame and ends the stream for the caller. Opcodes 0 to 2 carry data
      // (continuation, text, binary); higher ones, such as ping and pong, are taken off the buffer
      // and skipped, even between the fragments of a message.
      if (op == 0x8) return std::nullopt;
      if (op <= 0x2) message.append(buffer, header, len);
      buffer.erase(0, header + len);
      if (op > 0x2 || !fin) continue;
      auto j = nlohmann::json::parse(message, nullptr, false);
      message.clear();
      // A page can get a new target id during its life. Picking it up here, whoever is waiting for
      // a message, keeps the next call() addressed to the latest target announced on this
      // connection.
      if (j.is_object() && j.value("method", "") == "Target.targetCreated")
        inner = j["params"]["targetInfo"].value("targetId", "");
      return j;
    }
  }
};

// The port must be the one given to the application in WEBKIT_INSPECTOR_HTTP_SERVER, as
// start_app_with_pages does; nothing here checks that they agree.
AppWithPages::AppWithPages(std::string name, int inspector_port)
    : name_(std::move(name)), port_(inspector_port) {}

AppWithPages::~AppWithPages() {
  // The inspector connections are closed first, while the application that serves them is still
  // there.
  targets_.clear();
  process_.stop();
}

std::vector<std::string> AppWithPages::pages() {
  std::vector<std::string> out;
  for (auto& [url, path] : inspector_targets(port_)) out.push_back(url);
  return out;
}

// Finds the first listed page whose address contains `page` and returns its connection, opening
// one if needed. The list is fetched each time, so a page that has gone is no longer found. The
// pointer belongs to `targets_` and is good until call() forgets it or the object ends.
AppWithPages::Target* AppWithPages::target(const std::string& page) {
  for (auto& [url, path] : inspector_targets(port_)) {
    if (url.find(page) == std::string::npos) continue;
    // Indexing inserts an empty entry for a path not seen before, which is why a failed open has
    // to erase it again.
    auto& t = targets_[path];
    if (t && t->fd >= 0) return t.get();
    t = std::make_unique<Target>();
    if (t->open(port_, path)) return t.get();
    targets_.erase(path);
    return nullptr;
  }
  return nullptr;
}

// Sends one inspector command to a page and waits up to 20 seconds for its answer. The command
// travels as text inside a Target.sendMessageToTarget command, and the answer comes back as text
// inside a Target.dispatchMessageFromTarget event. Null stands for a page not found, a lost
// connection or no answer in time.
nlohmann::json AppWithPages::call(const std::string& page, const std::string& method,
                                  const nlohmann::json& params) {
  Target* t = target(page);
  if (!t) return nullptr;
  // The number is used for the outer and the inner command. They cannot be confused: the direct
  // answer to the outer one is not a dispatch event, so the loop below passes over it.
  const int id = next_id_++;
  const nlohmann::json inner = {{"id", id}, {"method", method}, {"params", params}};
  const nlohmann::json outer = {{"id", id},
                                {"method", "Target.sendMessageToTarget"},
                                {"params", {{"targetId", t->inner}, {"message", inner.dump()}}}};
  // Drops the connection so that the next call opens a fresh one; answers still on their way over
  // the old one can then no longer turn up. `t` is dangling after this.
  const auto forget = [&] {
    std::erase_if(targets_, [&](const auto& e) { return e.second.get() == t; });
    return nullptr;
  };
  if (!t->send(outer.dump())) return forget();
  const auto until = Clock::now() + 20s;
  while (auto message = t->next(until)) {
    if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
    const auto reply =
        nlohmann::json::parse((*message)["params"].value("message", ""), nullptr, false);
    // Events of the page and answers to other commands arrive in the same way and are passed over
    // until the number matches.
    if (!reply.is_object() || reply.value("id", -1) != id) continue;
    const auto& result = reply["result"];
    return result.is_object() ? result : nullptr;
  }
  return forget();
}

// Wrapping the expression in JSON.stringify brings objects and arrays back as one string, parsed
// at the end: `[1, 2]` arrives as the text "[1,2]". Null is returned for an exception in the page
// and for a failed call, as well as for a real null.
nlohmann::json AppWithPages::eval(const std::string& page, const std::string& expression) {
  const auto result =
      call(page, "Runtime.evaluate",
           {{"expression", "JSON.stringify(" + expression + ")"}, {"returnByValue", true}});
  if (!result.is_object() || result.value("wasThrown", false)) return nullptr;
  // JSON.stringify(undefined) gives no value at all: read as null, since
  // indexing a missing key of a const document aborts the test program.
  const auto value = result.find("result");
  if (value == result.end() || !value->is_object()) return nullptr;
  const auto text = value->find("value");
  if (text == value->end() || !text->is_string()) return nullptr;
  return nlohmann::json::parse(text->get<std::string>(), nullptr, false);
}

// Gives the picture as the data URL text the inspector returns, not as decoded pixels; a failed
// call gives an empty string.
std::string AppWithPages::picture(const std::string& page, int x, int y, int width, int height) {
  const auto result = call(
      page, "Page.snapshotRect",
      {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"coordinateSystem", "Viewport"}});
  return result.is_object() && result["dataURL"].is_string() ? result["dataURL"].get<std::string>()
                                                             : std::string();
}

bool AppWithPages::wait_for(const std::string& page, const std::string& expression,
                            const nlohmann::json& want, std::chrono::milliseconds limit) {
  // Each poll is a full evaluation in the page. Since eval() also gives null when it gets no
  // answer, a `want` of null cannot be told apart from that case.
  return wait_until([&] { return eval(page, expression) == want; }, limit);
}

std::size_t AppWithPages::web_processes() const {
  if (process_.pid() <= 0) return 0;
  const auto procs = processes();
  std::size_t count = 0;
  for (pid_t p : tree_of(process_.pid(), procs))
    if (auto it = procs.find(p); it != procs.end() && it->second.state != "Z" &&
                                 it->second.name.starts_with("WebKitWebProces"))
      ++count;
  return count;
}

double AppWithPages::cpu_seconds(bool with_web_engine) const {
  return process_.pid() > 0 ? tree_cpu_seconds(process_.pid(), with_web_engine) : 0;
}

std::vector<ProcessMemory> AppWithPages::memory() const {
  std::vector<ProcessMemory> out;
  if (process_.pid() <= 0) return out;
  const auto procs = processes();
  // A process that ends between the snapshot and this read gives no value and is simply left out.
  for (pid_t p : tree_of(process_.pid(), procs))
    if (auto m = process_memory(p)) out.push_back(std::move(*m));
  return out;
}

// Starts args[0], looked up on PATH, with `env` applied to this process's own environment. With
// `pipes` the child's stdin and stdout are connected to in_ and out_; without, stdin is empty and
// stdout goes to the log, as stderr does in both cases. An object that still holds a child has to
// be stopped first, since pid_, in_ and out_ are overwritten.
bool Process::spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path& log, bool pipes) {
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children: one holding a copy of the write end
  // would keep this child from seeing the end of its stdin. The copies made by dup2 below do not
  // carry the flag, so the child keeps its 0 and 1.
  if (pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0))
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Stdout and stderr open the same file separately; appending keeps them from overwriting each
    // other and lets a restarted program continue its earlier log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // `a` and `e` own the characters that argv and envp point into, so they must stay alive and
  // unchanged until posix_spawnp returns.
  std::vector<std::string> a = args, e = environment(env);
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so that reading out_ reports the end of the stream once the
  // child, and whatever shares its stdout, is gone.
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

// Returns the next line without its newline, or nothing at the time limit, at the end of the
// stream or without a pipe. Text after the newline, or a line still incomplete, waits in `buffer_`
// for the next call. Buffered lines are looked at before the clock, so one already received is
// returned even with a limit of 0.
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
    // A timeout or an interrupted poll goes back to the top, where the time left decides whether
    // to wait again.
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
  // A write to a child that has ended gives false here only because Harness::start ignores
  // SIGPIPE; with the default action the signal would end the test program.
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// For a child that reads its stdin to the end, as the keyring daemon does with its password:
// closing the pipe is what tells it that the input is complete.
bool Process::write_and_close(const std::string& data) {
  if (in_ < 0) return false;
  const bool written = ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(std::exchange(in_, -1));
  return written;
}

// Asking also reaps: once the child has ended, waitpid collects it and pid_ becomes -1, so later
// calls return false at once and stop() sends no signal.
bool Process::running() {
  if (pid_ <= 0) return false;
  pid_t r;
  do r = ::waitpid(pid_, nullptr, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  pid_ = -1;  // reaped: its number may belong to another process from now on
  return false;
}

// Ends the child in steps: its stdin is closed, SIGTERM follows, and SIGKILL comes if it is still
// there after `grace`. It is reaped either way, so no zombie remains. Calling it again, or on an
// object that never started anything, does nothing.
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
  // Closed only after the child has ended, so that what it prints on its way out does not meet a
  // closed pipe.
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

// Sends one line and returns the line that answers it, or an empty string if none came in time.
// Replies carry no number and are matched by order alone, which is what `unanswered_` is for. If
// request A times out, the count is 1, and the next request B first reads and discards A's late
// reply, then takes its own.
std::string Peer::request(const std::string& line, std::chrono::milliseconds limit) {
  if (!process_.write_line(line)) return {};
  const auto until = Clock::now() + limit;
  const auto left = [&] {
    return std::max(0ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  // The replies of requests given up on come first, in order; none is this one's.
  for (; unanswered_ > 0; --unanswered_) {
    if (!process_.read_line(left())) {
      // The new request was written but its reply was not reached either, so it joins those still
      // owed: with 1 outstanding before, 2 are now.
      ++unanswered_;
      return {};
    }
  }
  auto reply = process_.read_line(left());
  if (!reply) ++unanswered_;
  return reply.value_or("");
}

nlohmann::json Peer::snapshot() {
  auto s = nlohmann::json::parse(request("snapshot", 30s), nullptr, false);
  // An empty object stands for "no usable answer", which wait_snapshot takes as "not yet" without
  // calling the predicate.
  return s.is_object() ? s : nlohmann::json::object();
}

bool Peer::wait_snapshot(const std::function<bool(const nlohmann::json&)>& pred,
                         std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // A single snapshot may take up to 30 seconds when the peer is slow, so the wait can
        // exceed `limit`.
        const auto s = snapshot();
        return !s.empty() && pred(s);
      },
      limit);
}

std::string Peer::id(std::chrono::milliseconds limit) {
  // A join answers "ok" before the call's first view brings the own id, and a
  // call's end clears it: read too early, it is empty.
  std::string id;
  wait_snapshot(
      [&](const nlohmann::json& s) {
        if (s.contains("me") && s["me"].is_object() && s["me"].contains("id") &&
            s["me"]["id"].is_string())
          id = s["me"]["id"].get<std::string>();
        return !id.empty();
      },
      limit);
  return id;
}

std::int64_t Peer::audio_from(const std::string& peer) {
  const auto reply = request("audio " + peer, 30s);
  // -1 means that no reply came. A reply that does not start with a number reads as 0.
  return reply.empty() ? -1 : std::strtoll(reply.c_str(), nullptr, 10);
}

std::int64_t Peer::video_from(const std::string& peer) {
  const auto reply = request("video " + peer, 30s);
  return reply.empty() ? -1 : std::strtoll(reply.c_str(), nullptr, 10);
}

std::string Peer::command(const std::string& name, const nlohmann::json& args) {
  // dump() without indentation stays on one line, with newlines inside strings escaped, as the
  // line protocol requires.
  return request("command " + name + " " + args.dump());
}

// Sends a command and reads until "ok" or a line starting with "error". Lines in between go to
// `take`, which returns true for those that belong to the answer. Others are reports that happened
// to arrive meanwhile, and they are kept in order for report(). The 30 seconds apply to each line,
// not to the whole exchange.
bool WindowHelper::exchange(const std::string& command,
                            const std::function<bool(const std::string&)>& take) {
  if (!process_.write_line(command)) return false;
  for (;;) {
    auto line = process_.read_line(30s);
    if (!line || line->starts_with("error")) return false;
    if (*line == "ok") return true;
    if (!take(*line)) reports_.push_back(std::move(*line));
  }
}

bool WindowHelper::run(const std::string& command) {
  return exchange(command, [&](const std::string& line) {
    if (!line.starts_with("created ")) return false;
    // The number follows the last space, so the name may contain spaces itself: "created main
    // 4194305" stores 4194305 under "main". A name created again replaces its earlier number.
    const auto sp = line.rfind(' ');
    created_[line.substr(8, sp - 8)] = std::stoul(line.substr(sp + 1));
    return true;
  });
}

std::optional<std::uint32_t> WindowHelper::pixel(int x, int y) {
  std::optional<std::uint32_t> seen;
  const bool ok = exchange(
      "pixel " + std::to_string(x) + " " + std::to_string(y), [&](const std::string& line) {
        if (!line.starts_with("pixel ")) return false;
        // The colour is written in hexadecimal: "pixel ff8000" gives 0xff8000.
        seen = static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 16));
        return true;
      });
  return ok ? seen : std::nullopt;
}

// Has the helper write the rectangle to `file`, then reads that file back as one 0xRRGGBB value
// per pixel, row by row, so that (px, py) is at py * width + px. The file is opened only after the
// helper's "ok". A size that is not positive, a failed command or an unexpected file gives an
// empty list.
std::vector<std::uint32_t> WindowHelper::shot(int x, int y, int width, int height,
                                              const std::filesystem::path& file) {
  if (width <= 0 || height <= 0 ||
      !run("shot " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) +
           " " + std::to_string(height) + " " + file.string()))
    return {};
  // The helper's binary PPM: "P6\n<width> <height>\n255\n", then RGB bytes.
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, most = 0;
  // Exactly one byte is taken after the 255. Skipping white space in general would swallow leading
  // pixel bytes that happen to have the value of a blank or a newline.
  if (!(in >> magic >> w >> h >> most) || magic != "P6" || w != width || h != height ||
      most != 255 || in.get() != '\n')
    return {};
  std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()))) return {};
  std::vector<std::uint32_t> out(rgb.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::uint32_t(rgb[i * 3]) << 16 | std::uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
  return out;
}

namespace {
// A title as the helper's commands take it: %XX for every byte but letters, digits, "-" and ".".
std::string escaped_title(const std::string& title) {
  // Commands are split by spaces, so a title must not contain any: "My call" becomes "My%20call".
  // Other characters are escaped byte by byte, which turns a UTF-8 "é" into "%C3%A9".
  std::string escaped;
  for (const unsigned char ch : title) {
    if (std::isalnum(ch) || ch == '-' || ch == '.') {
      escaped += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      escaped += hex;
    }
  }
  return escaped;
}
}  // namespace

// Returns the number from the helper's "closed" line, or -1 if the command failed or no such line
// came. A result of 0 is therefore a real answer.
int WindowHelper::close(const std::string& title, int width, int height) {
  int closed = -1;
  const bool ok = exchange(
      "close " + escaped_title(title) + " " + std::to_string(width) + " " + std::to_string(height),
      [&](const std::string& line) {
        return std::sscanf(line.c_str(), "closed %d", &closed) == 1;
      });
  return ok ? closed : -1;
}

std::vector<std::array<int, 4>> WindowHelper::geometry(const std::string& title) {
  // What came before an error or the end is kept.
  std::vector<std::array<int, 4>> out;
  exchange("geometry " + escaped_title(title), [&](const std::string& line) {
    std::array<int, 4> g{};
    if (std::sscanf(line.c_str(), "geometry %d %d %d %d", &g[0], &g[1], &g[2], &g[3]) != 4)
      return false;
    out.push_back(g);
    return true;
  });
  return out;
}

unsigned long WindowHelper::window(const std::string& name) const {
  // 0 stands for a name that no "created" line has mentioned; X itself uses 0 for "no window".
  const auto it = created_.find(name);
  return it == created_.end() ? 0 : it->second;
}

std::optional<std::string> WindowHelper::report(std::chrono::milliseconds limit) {
  // Reports set aside during an exchange are older than anything still in the pipe, so they are
  // handed out first. Only when there are none is the helper's output read.
  if (reports_.empty()) return process_.read_line(limit);
  auto r = std::move(reports_.front());
  reports_.pop_front();
  return r;
}

// Starts the helper on first use and returns the same one afterwards. It is stored only once it
// has said "ready", so a failed start gives null and the next call tries again. Without a display
// there is nothing to start it on.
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
  // From here each early return destroys `h`, and its destructor stops whatever has been started
  // so far. The steps below therefore only set `error` and need no cleanup of their own.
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
  // A runtime directory is meant for its owner alone, and programs may refuse one that others can
  // enter.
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
      "--load=module-null-sink sink_name=qev_speaker_b",
      "--load=module-null-source source_name=qev_microphone",
      "--load=module-null-source source_name=qev_microphone_b",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
  // Each tone plays into a null sink of its own whose monitor is the source.
  // (PulseAudio's sine source hands a recorder 200 ms every two seconds or
  // so: a capture fed by it stalls and gets a fraction of the tone.)
  for (int hz : options.tones) {
    const std::string tone = "qev_tone_" + std::to_string(hz);
    pulse_args.push_back("--load=module-null-sink sink_name=" + tone + "_out rate=48000");
    pulse_args.push_back("--load=module-sine sink=" + tone +
                         "_out frequency=" + std::to_string(hz));
    pulse_args.push_back("--load=module-remap-source source_name=" + tone + " master=" + tone +
                         "_out.monitor");
  }
  // The bare "PULSE_SERVER" removes an inherited address, so the daemon does not see the one of
  // the user's session. The daemon announces nothing on a pipe; the appearance of its socket file
  // is the sign that it is up.
  if (!h->pulse_.spawn(pulse_args,
                       {"HOME=" + pulse_home.string(),
                        "XDG_RUNTIME_DIR=" + (pulse_home / "runtime").string(), "PULSE_SERVER"},
                       h->root_ / "pulseaudio.log", false) ||
      !wait_until([&] { return fs::exists(socket); }, 10s)) {
    error = "the PulseAudio daemon did not start";
    return nullptr;
  }

  if (options.xvfb) {
    // Xvfb takes the first free display itself (by its lock file, so two
    // harnesses starting at once never share one) and names it once it
    // listens. Without -noreset it would reset whenever its last client left:
    // a client connecting meanwhile (an application starting while xwininfo
    // polls) is dropped with "cannot open the display".
    if (!h->xvfb_.spawn({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                         options.screen},
                        {}, h->root_ / "xvfb.log", true)) {
      error = "Xvfb did not start";
      return nullptr;
    }
    // "-displayfd 1" makes Xvfb print the number on its stdout, which is the pipe read here. A
    // line of "7" becomes the display ":7"; anything but digits is refused.
    const auto number = h->xvfb_.read_line(30s);
    if (!number || number->empty() ||
        number->find_first_not_of("0123456789") != std::string::npos) {
      error = "Xvfb did not report its display: " + tail_of(h->root_ / "xvfb.log");
      return nullptr;
    }
    h->display_ = ":" + *number;
  }
  if (options.window_manager && !h->display_.empty()) {
    // A home and configuration folder of its own keep the user's openbox settings from changing
    // how windows behave in a test.
    const auto home = h->root_ / "window-manager";
    fs::create_directories(home);
    if (!h->window_manager_.spawn({"openbox", "--sm-disable"},
                                  {"DISPLAY=" + h->display_, "HOME=" + home.string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "XDG_CACHE_HOME=" + (home / "cache").string()},
                                  h->root_ / "openbox.log", false)) {
      error = "openbox did not start";
      return nullptr;
    }
    // Managing once it names itself on the root window (EWMH).
    const auto managing = [&] {
      Process probe;
      if (!probe.spawn({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + h->display_},
                       h->root_ / "xprop.log", true))
        return false;
      const auto line = probe.read_line(5s);
      probe.stop();
      // xprop prints "window id" with a number once the property is set, and a "not found" message
      // before that. Each poll runs a new xprop and reaps it.
      return line && line->find("window id") != std::string::npos;
    };
    if (!wait_until(managing, 30s)) {
      error = "openbox did not manage the display: " + tail_of(h->root_ / "openbox.log");
      return nullptr;
    }
  }
  return h;
}

// Names the device behind each stream that is open now, by joining two pactl lists on the device
// index. With a sink line "0 qev_speaker" and a sink input line "5 0", the result holds
// "qev_speaker". A device used by two streams appears twice, and a pactl that fails gives an empty
// list.
std::vector<std::string> Harness::devices_in_use(bool playback) const {
  const auto list = [&](const std::string& what) {
    std::string out;
    const std::string command =
        "PULSE_SERVER=" + pulse_server_ + " pactl list short " + what + " 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  std::map<std::string, std::string> names;
  std::istringstream devices(list(playback ? "sinks" : "sources"));
  for (std::string index, name, rest; devices >> index >> name && std::getline(devices, rest);)
    names[index] = name;
  std::vector<std::string> out;
  std::istringstream streams(list(playback ? "sink-inputs" : "source-outputs"));
  for (std::string index, device, rest; streams >> index >> device && std::getline(streams, rest);)
    out.push_back(names[device]);
  return out;
}

// Prepares the folders and settings.json below `root` and returns the environment changes that go
// with them. Folders already there keep their content, so a second start under the same name finds
// its earlier data, while the settings file is written again.
std::vector<std::string> Harness::process_env(const fs::path& root,
                                              const ProcessOptions& options) const {
  for (const char* sub : {"home", "runtime", "data", "config"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  nlohmann::json settings = options.settings;
  // The signaling address is always the harness's own, whatever the test's settings say. The STUN
  // list is emptied only if the test gave no "ice" part.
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
  // A name without "=" removes the variable: without Xvfb the program must not open windows on the
  // user's display. The test's own entries come last and so win over those above.
  env.push_back(display_.empty() ? std::string("DISPLAY") : "DISPLAY=" + display_);
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

Peer* Harness::add_peer(const std::string& name, const ProcessOptions& options) {
  const fs::path root = root_ / name;
  auto peer = std::make_unique<Peer>(name, root);
  // This comes before keyring_bus, which puts its socket and logs into folders created here.
  peer->env_ = process_env(root, options);
  if (options.keyring) {
    const auto bus = keyring_bus(name);
    if (bus.empty()) return nullptr;
    peer->env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    // The bare name comes after "QEV_SECRET_STORE=memory" in the list and so removes it, leaving
    // the program without the in-memory setting when it has a keyring.
    peer->env_.push_back("QEV_SECRET_STORE");
  }
  peer->args_ = {peer_program(), "--signaling", signaling_url_};
  peer->args_.insert(peer->args_.end(), options.args.begin(), options.args.end());
  if (!peer->process().spawn(peer->args_, peer->env_, root / "peer.log", true)) return nullptr;
  if (peer->process().read_line(60s) != "ready") return nullptr;
  // Only a peer that reported "ready" is kept. The list holds owning pointers, so the address
  // returned stays valid when more peers are added, until stop_peers().
  peers_.push_back(std::move(peer));
  return peers_.back().get();
}

// Starts the peer again with the arguments and environment saved by add_peer, so it finds the same
// folders and the same keyring. The Peer object stays the same, and pointers to it remain good.
bool Harness::restart_peer(Peer& peer) {
  peer.request("quit");
  peer.process().stop();
  // The new process owes no replies; with the old count, request() would discard its first
  // answers.
  peer.unanswered_ = 0;
  if (!peer.process().spawn(peer.args_, peer.env_, peer.root() / "peer.log", true)) return false;
  return peer.process().read_line(60s) == "ready";
}

// Starts a D-Bus daemon per name, on first use, and returns its address. The address is the one
// the daemon prints, which is also the sign that it listens.
std::string Harness::session_bus(const std::string& name) {
  auto& bus = buses_[name];
  if (bus) return bus->address;
  bus = std::make_unique<Bus>();
  if (!bus->daemon.spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                          "--address=unix:path=" + (root_ / (name + ".bus")).string()},
                         {}, root_ / (name + "-bus.log"), true))
    return {};
  bus->address = bus->daemon.read_line(10s).value_or("");
  return bus->address;
}

// Gives a peer a D-Bus session bus with a secret service on it, or an empty string on failure. The
// folder of `name` must exist already. The pair is stored only when everything works, so a failed
// attempt is not reused, and a restarted peer finds the first one again.
std::string Harness::keyring_bus(const std::string& name) {
  if (auto it = keyrings_.find(name); it != keyrings_.end()) return it->second->address;
  const fs::path root = root_ / name;
  auto k = std::make_unique<Keyring>();
  k->address = "unix:path=" + (root / "runtime" / "bus").string();
  if (!k->bus.spawn(
          {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + k->address},
          {}, root / "dbus.log", true) ||
      !k->bus.read_line(10s))
    return {};
  // Its keyrings live in the peer's home; the same password unlocks them after a restart.
  if (!k->daemon.spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {"HOME=" + (root / "home").string(),
                        "XDG_DATA_HOME=" + (root / "home" / ".local" / "share").string(),
                        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + k->address},
                       root / "keyring.log", true) ||
      !k->daemon.write_and_close("qev-test-password"))
    return {};
  const std::string ask = "gdbus call --address '" + k->address +
                          "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                          "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets "
                          "2>/dev/null";
  // The keyring daemon has no "ready" line, so the bus is asked whether the name of the secret
  // service has an owner yet. gdbus prints "(true,)" once it has, and a peer started earlier could
  // miss the service.
  const bool owned = wait_until(
      [&] {
        FILE* p = ::popen(ask.c_str(), "r");
        if (!p) return false;
        char buf[64] = {};
        const bool yes = std::fgets(buf, sizeof buf, p) && std::strstr(buf, "true");
        ::pclose(p);
        return yes;
      },
      20s);
  if (!owned) return {};
  const std::string address = k->address;
  keyrings_[name] = std::move(k);
  return address;
}

// Returns as soon as the application is spawned, without waiting for its window. The harness keeps
// no record of it, so the caller owns the process and decides when it ends. Its output goes to
// app.log, and read_line() gives nothing.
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

std::unique_ptr<AppWithPages> Harness::start_app_with_pages(const std::string& name,
                                                            const ProcessOptions& options) {
  const fs::path root = root_ / name;
  const int port = free_loopback_port();
  if (port == 0) return nullptr;
  auto env = process_env(root, options);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("GTK_USE_PORTAL=0");
  env.push_back("WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port));
  // The inspector runs JavaScriptCore in the application's process, whose
  // shared_ptr release the vptr check takes for a fault (as in the page tests).
  const fs::path suppressions = root_ / "ubsan-inspector.supp";
  std::ofstream(suppressions) << "vptr:shared_ptr_base.h\n";
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  // Options already set for the test run are kept and the suppressions are added after a ':',
  // since replacing the variable would lose them.
  env.push_back("UBSAN_OPTIONS=" + std::string(ubsan ? ubsan : "") + (ubsan ? ":" : "") +
                "suppressions=" + suppressions.string());
  std::vector<std::string> args{app_program()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto app = std::make_unique<AppWithPages>(name, port);
  if (!app->process().spawn(args, env, root / "app.log", false)) return nullptr;
  // The application counts as started once the inspector lists its panel page. If that takes more
  // than 60 seconds, `app` is destroyed here, which stops the process.
  const bool panel = wait_until(
      [&] {
        for (const auto& page : app->pages())
          if (page.find("panel.html") != std::string::npos) return true;
        return false;
      },
      60s);
  return panel ? std::move(app) : nullptr;
}

// Each peer gets up to 60 seconds to answer "quit" before stop() signals it. Pointers from
// add_peer are invalid afterwards.
void Harness::stop_peers() {
  for (auto& p : peers_) {
    p->process().write_line("quit");
    p->process().read_line(60s);
    p->process().stop();
  }
  peers_.clear();
}

// Stops users before what they use: peers go before the keyrings, sound and signaling, each
// keyring daemon before its bus, and the window helper and window manager before Xvfb.
Harness::~Harness() {
  stop_peers();
  for (auto& [name, k] : keyrings_) {
    k->daemon.stop();
    k->bus.stop();
  }
  if (windows_) windows_->process().stop();
  window_manager_.stop();
  xvfb_.stop();
  pulse_.stop();
  signal_server_.stop();
  std::error_code ec;
  // Setting QEV_HARNESS_KEEP, to any value, leaves the folder with its logs for inspection. The
  // error code form keeps a failed removal from throwing out of the destructor.
  if (!std::getenv("QEV_HARNESS_KEEP")) fs::remove_all(root_, ec);
}

// Returns the last `bytes` bytes under a heading with the file's name, for error messages. From a
// file of 10000 bytes and a limit of 4000 it reads from offset 6000, so the text may begin in the
// middle of a line. A file that cannot be opened gives a short note instead.
std::string tail_of(const fs::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(no " + file.string() + ")";
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  const std::size_t from = size > bytes ? size - bytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(size - from, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return file.string() + (from > 0 ? " (its end):\n" : ":\n") + text;
}

// The program paths are built in through macros when this is compiled; no environment variable
// changes them at run time.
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
