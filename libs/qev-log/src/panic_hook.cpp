// The recorder for fatal events. The panic and terminate paths run in normal
// context; the signal path uses only async-signal-safe calls: a buffer made at
// install time, open/fstat/write, and backtrace_symbols_fd into a memfd made
// at install time.
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "qev/log/files.hpp"
#include "qev/log/log.hpp"
#include "qev/log/panic_record.hpp"

namespace qev::log::diag {

namespace {

constexpr int kMaxFrames = 64;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::int64_t kDaySeconds = 86'400;

std::atomic<bool> g_installed{false};
std::filesystem::path* g_folder = nullptr;  // kept for the life of the process
char g_folder_c[4096];                      // the same, for the signal path
char g_main_comm[16];                       // what unnamed threads inherit
int g_trace_fd = -1;                        // memfd for backtrace_symbols_fd
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev_action[NSIG];
// Set once a record of this thread's fatal event is written, so the abort that
// follows an uncaught exception does not write a second one.
thread_local volatile std::sig_atomic_t t_recorded __attribute__((tls_model("initial-exec"))) = 0;

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Fills `out` (16 bytes) with the record's thread name.
void thread_name(char* out) {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  const char* pick = name;
  if (is_main_thread()) {
    pick = "main";  // the main thread's own name is the program's
  } else if (name[0] == '\0' || std::strncmp(name, g_main_comm, sizeof name) == 0) {
    pick = "unnamed";
  }
  std::strncpy(out, pick, 15);
  out[15] = '\0';
}

std::string symbol_of(const char* raw) {
  // "binary(mangled+0x1f) [0x...]": demangle when there is a name.
  const char* open = std::strchr(raw, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (open && plus && plus > open + 1) {
    std::string mangled(open + 1, plus);
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && plain) {
      std::string s(plain);
      std::free(plain);
      return s;
    }
    return mangled;
  }
  return raw;
}

std::string capture_backtrace(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip, index = 0; i < n; ++i, ++index) {
    char head[16];
    std::snprintf(head, sizeof head, "%4d: ", index);
    out += head;
    out += symbols ? symbol_of(symbols[i]) : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void write_record(std::string_view thread, std::string_view location, std::string_view backtrace) {
  const std::int64_t at = epoch_seconds(std::chrono::system_clock::now());
  nlohmann::json line{{"at", at},
                      {"fields", panic_fields(thread, location, backtrace)},
                      {"level", "ERROR"},
                      {"line", nullptr},
                      {"target", kPanicTarget}};
  // Never wait: this thread may be the one holding the lock. POSIX trylock on
  // a default mutex also fails cleanly when the caller owns it.
  pthread_mutex_t* mu = log_write_lock().native_handle();
  const bool locked = ::pthread_mutex_trylock(mu) == 0;
  (void)write_log_line(*g_folder, false, at, line);
  if (locked) ::pthread_mutex_unlock(mu);
  t_recorded = 1;
}

void on_panic(std::string_view message, const std::source_location& loc) {
  char name[16];
  thread_name(name);
  const std::string location =
      std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
  try {
    // Built from its parts, so a message shaped like a backtrace cannot reach the file.
    write_record(name, location, capture_backtrace(2));
  } catch (...) {
  }
  // What the default would show; stderr is not the log.
  std::fprintf(stderr, "panic in thread '%s' at %s: %.*s\n", name, location.c_str(),
               static_cast<int>(message.size()), message.data());
}

void on_terminate() {
  bool panic = false;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const PanicError&) {
      panic = true;  // the panic hook wrote it
    } catch (...) {
    }
  }
  if (!panic && !t_recorded) {
    char name[16];
    thread_name(name);
    try {
      write_record(name, "uncaught exception:0:0", capture_backtrace(2));
    } catch (...) {
    }
  }
  t_recorded = 1;
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// --- signal path: async-signal-safe only -------------------------------------

struct Buf {
  char data[kPanicBacktraceLimit * 2 + 8192];
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = s[i];
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_escaped(const char* s, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        const char e[2] = {'\\', static_cast<char>(c)};
        put(e, 2);
      } else if (c == '\n') {
        put("\\n");
      } else if (c < 0x20 || c >= 0x80) {
        // Bytes beyond ASCII could be broken UTF-8; escape them as code points below 256.
        const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(e, 6);
      } else {
        put(reinterpret_cast<const char*>(&c), 1);
      }
    }
  }
  void put_number(std::int64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n > 0) put(&tmp[--n], 1);
  }
};

Buf g_signal_buf;     // one fatal signal is recorded at a time
char g_trace_raw[kPanicBacktraceLimit * 2];
std::atomic_flag g_signal_busy = ATOMIC_FLAG_INIT;

const char* signal_location(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV:0:0";
    case SIGBUS: return "SIGBUS:0:0";
    case SIGILL: return "SIGILL:0:0";
    case SIGFPE: return "SIGFPE:0:0";
    default: return "SIGABRT:0:0";
  }
}

// Frame lines "   N: <symbol line>\n" from the memfd, cut at a line boundary.
void put_signal_backtrace(Buf& b) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  if (g_trace_fd < 0 || ::ftruncate(g_trace_fd, 0) != 0 || ::lseek(g_trace_fd, 0, SEEK_SET) != 0) return;
  ::backtrace_symbols_fd(frames, n, g_trace_fd);
  if (::lseek(g_trace_fd, 0, SEEK_SET) != 0) return;
  ssize_t got = ::read(g_trace_fd, g_trace_raw, sizeof g_trace_raw);
  if (got <= 0) return;
  std::size_t used = 0;  // bytes of the unescaped backtrace text
  std::size_t start = 0;
  int index = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    if (g_trace_raw[i] != '\n') continue;
    char head[8] = {' ', ' ', ' ', ' ', ':', ' '};
    int v = index++, pos = 3;
    do {
      head[pos--] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && pos >= 0);
    const std::size_t line_len = i - start;
    if (used + 6 + line_len + 1 > kPanicBacktraceLimit) break;
    b.put(head, 6);
    b.put_escaped(g_trace_raw + start, line_len);
    b.put("\\n");
    used += 6 + line_len + 1;
    start = i + 1;
  }
}

void write_signal_record(int sig) {
  Buf& b = g_signal_buf;
  b.len = 0;
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t at = ts.tv_sec < 0 ? 0 : ts.tv_sec;
  char name[16];
  thread_name(name);
  b.put("{\"at\":");
  b.put_number(at);
  b.put(",\"fields\":{\"backtrace\":\"");
  put_signal_backtrace(b);
  b.put("\",\"location\":\"");
  b.put(signal_location(sig));
  b.put("\",\"thread\":\"");
  b.put(panic_thread_is_plain(name) ? name : "<redacted>");
  b.put("\"},\"level\":\"ERROR\",\"line\":null,\"target\":\"qev_panic\"}\n");
  if (b.len == sizeof b.data) return;  // cut short: not a line worth writing

  // The plain log of the day, as write_log_line names and bounds it.
  char path[sizeof g_folder_c + 32];
  std::size_t p = 0;
  for (const char* s = g_folder_c; *s && p < sizeof path - 32; ++s) path[p++] = *s;
  const char* tail = "/qev-";
  for (const char* s = tail; *s; ++s) path[p++] = *s;
  path[p++] = static_cast<char>('0' + (at / kDaySeconds) % 7);
  for (const char* s = ".jsonl"; *s; ++s) path[p++] = *s;
  path[p] = '\0';

  struct stat st{};
  bool stale = false;
  bool loose = false;
  if (::lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    stale = st.st_mtime >= 0 && st.st_mtime / kDaySeconds != at / kDaySeconds;
    loose = (st.st_mode & 077) != 0;
  }
  const int fd = ::open(path, O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_WRONLY | (stale ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return;
  if (loose) ::fchmod(fd, 0600);
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + b.len <= kLogFileLimit) {
    std::size_t off = 0;
    while (off < b.len) {
      const ssize_t w = ::write(fd, b.data + off, b.len - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!t_recorded && !g_signal_busy.test_and_set()) {
    t_recorded = 1;
    write_signal_record(sig);
    g_signal_busy.clear();
  }
  // Chain: put the earlier action back and hand the signal on.
  const struct sigaction& prev = g_prev_action[sig];
  ::sigaction(sig, &prev, nullptr);
  errno = saved_errno;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // Delivered with the default action once this handler returns (a fault
    // also repeats on its own).
    ::raise(sig);
  }
}

}  // namespace

bool panic_hook(const std::filesystem::path& folder) {
  if (g_installed.exchange(true)) return false;
  g_folder = new std::filesystem::path(folder);
  // The signal path cannot make folders; the log set-up normally has.
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);  // the log folder is the user's only
  std::strncpy(g_folder_c, folder.c_str(), sizeof g_folder_c - 1);
  if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
    ssize_t n = ::read(fd, g_main_comm, sizeof g_main_comm - 1);
    if (n > 0 && g_main_comm[n - 1] == '\n') g_main_comm[n - 1] = '\0';
    ::close(fd);
  }
  g_trace_fd = ::memfd_create("qev-panic-trace", MFD_CLOEXEC);
  // The first backtrace loads the unwinder; do it here, not in a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);

  set_panic_hook(&on_panic);
  g_prev_terminate = std::set_terminate(&on_terminate);

  static constexpr std::size_t kAltStack = 64 * 1024;
  stack_t alt{};
  alt.ss_sp = std::malloc(kAltStack);  // kept for the life of the process
  alt.ss_size = kAltStack;
  if (alt.ss_sp) ::sigaltstack(&alt, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = &on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, &g_prev_action[sig]);
  return true;
}

}  // namespace qev::log::diag
