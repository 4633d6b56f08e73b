#pragma once
// A private gnome-keyring-daemon on the test's own session bus (the test runs
// under dbus-run-session), unlocked with a test password, stopped by its pid.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qev::secret_store::testing {

class Keyring {
 public:
  // False when there is no session bus or the daemon did not come up.
  bool start() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
    int in[2];
    if (pipe(in) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
             "--components=secrets", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    const std::string password = "qev-test-password";
    const bool sent =
        write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    close(in[1]);
    if (pid_ < 0 || !sent) return false;
    return wait_for_service();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  ~Keyring() { stop(); }

 private:
  // Polls the bus until the daemon owns the Secret Service name (at most 20 s).
  bool wait_for_service() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool owned = false;
    for (int i = 0; i < 1000 && !owned; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    return owned;
  }

  pid_t pid_ = -1;
};

}  // namespace qev::secret_store::testing
