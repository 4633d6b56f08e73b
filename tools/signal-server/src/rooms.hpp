#pragma once
// Presence and routing of the test server: who is in which room, and where a
// frame goes. Thread-safe; deliveries only queue texts on the peers.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/envelope.hpp"
#include "send_queue.hpp"

namespace qev::signal_server::impl {

// One connection as the rooms see it.
class Peer {
 public:
  // Whether a room-mate's frame was held back: its share of this peer's
  // queue is full. It is to try again when woken, or at `retry_by`.
  struct Delivery {
    bool held = false;
    std::chrono::steady_clock::time_point retry_by{};
  };
  virtual ~Peer() = default;
  // A frame of the server's own.
  virtual void deliver(std::string text) = 0;
  // A frame of `sender`, one of `senders` room-mates of this peer.
  virtual Delivery deliver_from(const std::string& text, const Sender& sender,
                                std::size_t senders) = 0;
  // Sends `text` (when not empty), then drops the connection.
  virtual void close_after(std::string text) = 0;
};

// An addressee that held a frame back, and how many room-mates it had then.
struct Held {
  std::shared_ptr<Peer> peer;
  std::size_t senders = 1;
};

enum class Admission : std::uint8_t {
  Admitted = 0,
  Resumed = 1,
  RoomFull = 2,
  AlreadyConnected = 3
};

inline constexpr std::string_view kRoomFull = "Room is full";
inline constexpr std::string_view kAlreadyConnected = "Participant is already connected";
inline constexpr std::string_view kInvalidJson = "Invalid JSON message";
inline constexpr std::string_view kWrongSender = "Sender does not match this connection";
inline constexpr std::string_view kWrongRoom = "Room does not match this connection";

std::string error_frame(std::string_view room, std::string_view text);

class Rooms {
 public:
  explicit Rooms(std::size_t limit) : limit_(limit) {}

  // A new connection of `pid` with resume `token`. A resume (same, non-empty
  // token) takes the place of the old connection, which is dropped.
  Admission admit(const std::string& room, const std::string& pid, const std::string& token,
                  const std::shared_ptr<Peer>& peer);
  // A join: records the participant and sends presence to the room.
  void joined(const std::string& room, const std::string& pid, const Peer* peer,
              proto::Participant p);
  // The connection ended or left; presence goes to those who stay.
  void remove(const std::string& room, const std::string& pid, const Peer* peer);
  // To `to`, or to everyone else in the room when absent. False when `to` is
  // not there. Addressees that held the frame back are added to `held`.
  bool relay(const std::string& room, const std::string& from, const std::optional<std::string>& to,
             const std::string& text, const Sender& sender, std::vector<Held>& held);

  std::vector<std::string> members(std::string_view room) const;
  std::shared_ptr<Peer> peer(std::string_view room, std::string_view pid) const;
  std::vector<std::shared_ptr<Peer>> all_peers() const;

 private:
  struct Member {
    std::shared_ptr<Peer> peer;
    std::string token;
    std::optional<proto::Participant> participant;
    std::uint64_t order = 0;
  };
  using Room = std::map<std::string, Member, std::less<>>;
  void send_presence_locked(const std::string& room_id, const Room& room);

  std::size_t limit_;
  mutable std::mutex mu_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::uint64_t next_order_ = 0;
};

}  // namespace qev::signal_server::impl
