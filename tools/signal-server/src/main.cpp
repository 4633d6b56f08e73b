// qev-signal-server: the loopback signaling server as a program, so that a
// developer can run two clients against each other.
//
//   qev-signal-server [--address 127.0.0.1] [--port 8787] [--threads 2]
//                     [--tls-cert chain.pem --tls-key key.pem]
//
// Log lines (filter: QEV_LOG) go to standard error.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "qev/core/redact.hpp"
#include "qev/log/filter.hpp"
#include "qev/log/log.hpp"
#include "qev/signal_server/server.hpp"

namespace {

// Linux keeps 15 characters of a thread name; longer names are shortened here, in one place.
struct ThreadName {
  std::string_view full;
  // The shorter form handed to the kernel, at most 15 characters: "qev-signal-server" has 17 and
  // "qev-sig-server" has 14.
  std::string_view kernel;
};
constexpr ThreadName kThreadNames[] = {{"qev-signal-server", "qev-sig-server"}};

// A name missing from the table is cut to its first 15 characters, because on Linux
// pthread_setname_np refuses a longer one and would leave the thread's name unchanged.
void name_this_thread(std::string_view full) {
  std::string name(full);
  for (const auto& t : kThreadNames)
    if (t.full == full) name = t.kernel;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

class StderrLines final : public qev::log::Subscriber {
 public:
  // The line is built in full and written with one fwrite, which locks the stream for the call, so
  // lines from different io threads do not mix.
  void on_event(const qev::log::Event& e) override {
    std::ostringstream line;
    // Texts pass the redaction of every log: display names, addresses and
    // invite codes never reach the terminal in clear.
    line << qev::log::level_name(e.level()) << ' ' << e.target() << ": " << qev::core::redact_for_log(e.message());
    for (const auto& f : e.fields()) {
      line << ' ' << f.name << '=';
      switch (f.value.kind) {
        case qev::log::FieldKind::Signed: line << f.value.i; break;
        case qev::log::FieldKind::Unsigned: line << f.value.u; break;
        case qev::log::FieldKind::Double: line << f.value.d; break;
        case qev::log::FieldKind::Bool: line << (f.value.b ? "true" : "false"); break;
        case qev::log::FieldKind::Text: line << qev::core::redact_for_log(f.value.text); break;
        case qev::log::FieldKind::Debug: line << qev::core::redact_for_log(f.value.debug.to_string()); break;
      }
    }
    line << '\n';
    const std::string s = line.str();
    std::fwrite(s.data(), 1, s.size(), stderr);
  }
};

// A path that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int usage() {
  std::cerr << "usage: qev-signal-server [--address A] [--port P] [--threads N] "
               "[--tls-cert chain.pem --tls-key key.pem]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qev::signal_server::ServerOptions options;
  options.port = 8787;
  // Counts the main thread too. A value that is not a number reads as 0 and is raised to 1.
  int threads = 2;
  std::string cert;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a lone last argument, "--help" included, ends in the usage
    // text and exit code 2.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--address")
      options.address = value;
    else if (arg == "--port")
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (arg == "--threads")
      threads = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--tls-cert")
      cert = value;
    else if (arg == "--tls-key")
      key = value;
    else
      return usage();
  }
  // Certificate and key come as a pair: one alone is a usage error, neither leaves `tls` unset and
  // the server plain.
  if (cert.empty() != key.empty()) return usage();
  if (!cert.empty()) options.tls = qev::signal_server::TlsIdentity{read_file(cert), read_file(key)};

  // Set before the server starts, so that events from start-up are logged too.
  qev::log::set_global_subscriber(std::make_unique<StderrLines>(), qev::log::Filter::from_env());
  boost::asio::io_context io(threads);
  auto server = qev::signal_server::SignalServer::start(io.get_executor(), options);
  if (!server) {
    std::cerr << "qev-signal-server: " << qev::signal_server::text(server.error()) << '\n';
    return 1;
  }
  // std::endl flushes, so a script reading this through a pipe sees the URL at once.
  std::cout << "listening on " << (*server)->url() << std::endl;

  // The handler runs on an io thread, not in signal context, so it may take locks as stop() does.
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    // Makes run() return on every thread; handlers still queued are not run.
    io.stop();
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs the loop as well: `--threads 2` adds one thread here.
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&io] {
      name_this_thread("qev-signal-server");
      io.run();
    });
  name_this_thread("qev-signal-server");
  io.run();
  // The pool still uses `io`, and destroying an unjoined std::thread would terminate the program.
  for (auto& t : pool) t.join();
  return 0;
}
