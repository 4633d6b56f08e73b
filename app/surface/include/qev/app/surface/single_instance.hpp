#pragma once
// One running instance per user: the first launch listens on a Unix socket in
// XDG_RUNTIME_DIR; a later launch hands its arguments and working folder to it
// and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::app::surface {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Bounds of one hand-over: a launch larger than this is refused.
inline constexpr std::size_t kMaxLaunchBytes = 64 * 1024;
inline constexpr std::size_t kMaxLaunchArgs = 256;

// "<XDG_RUNTIME_DIR>/<identifier>.instance"; none without an absolute XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> instance_socket_path(std::string_view identifier);

// The first instance's listener. Launches arrive on its own thread; only
// processes of the same user are heard.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts the listening thread; call once.
  void start(std::function<void(Launch)> on_launch);
  void stop();

 private:
  friend class InstanceClaim;
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path path);
  void serve();
  struct Thread;
  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  std::unique_ptr<Thread> thread_;
  std::function<void(Launch)> on_launch_;
};

// Either this process is the first (it got the server) or its launch was
// handed to the running one.
class InstanceClaim {
 public:
  static tavro::support::Result<InstanceClaim, std::string> claim(const std::filesystem::path& socket,
                                                                  const Launch& launch);
  bool first() const { return server_ != nullptr; }
  std::unique_ptr<InstanceServer> take_server() { return std::move(server_); }

 private:
  std::unique_ptr<InstanceServer> server_;
};

// Encoding of a launch on the socket (exposed for tests of the bounds).
std::string encode_launch(const Launch& launch);
tavro::support::Result<Launch, std::string> decode_launch(std::string_view bytes);

}  // namespace qev::app::surface
