#pragma once
// One socket task per dial: it dials the server, then moves frames between
// the WebSocket and the driver until the socket ends, and reports what
// happened as socket events. It takes no decisions about reconnecting.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "messages.hpp"
#include "qev/signal/client.hpp"
#include "qev/signal/queue.hpp"
#include "server_url.hpp"

namespace qev::signal::impl {

struct SocketTaskInput {
  std::uint64_t socket_id = 0;
  DialTarget target;
  SensitiveText resume_token;
  SignalingPolicy policy;
  std::shared_ptr<const std::vector<std::string>> extra_anchors_pem;
  QueueReceiver<WriterItem> writer;
  QueueSender<SocketEvent> events;
};

// Shared between the driver and its task. After `cancel` the task reports nothing more.
class SocketControl {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Set by the task on its strand: how to break off its connection.
  void set_on_cancel(boost::asio::any_io_executor strand, std::function<void()> f);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  boost::asio::any_io_executor strand_;
  std::function<void()> on_cancel_;
};

std::shared_ptr<SocketControl> spawn_socket_task(const boost::asio::any_io_executor& executor,
                                                 SocketTaskInput in);

// The task's body, for plain and TLS WebSockets alike (socket_conn.cpp).
boost::asio::awaitable<void> run_socket_task(std::shared_ptr<SocketControl> control, SocketTaskInput in);

// How a failed read ended the socket.
DisconnectReason read_error_reason(const boost::system::error_code& ec);

}  // namespace qev::signal::impl
