#pragma once
// At most one screen share is current in a call: the local participant's own
// share or one remote participant's share that everybody views. These rules
// decide which one it is, when the local share may start, how the peers'
// share announcements are accepted, replaced or ignored, and what must be sent
// or shown as a result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/proto/ctl.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

enum class LocalShareState : std::uint8_t { Idle = 0, Starting = 1, Sharing = 2 };
enum class ShareRunState : std::uint8_t { Announced = 0, Live = 1, Paused = 2 };
enum class LocalEndReason : std::uint8_t { Stopped = 0, Replaced = 1, LostCollision = 2 };
// Why the share module aborts a local share; logged only.
enum class ShareAbortReason : std::uint8_t {
  PickerCancelled = 0,
  OsStopped = 1,
  GateFailed = 2,
  CaptureFailed = 3,
};
std::string_view text(LocalShareState state);
std::string_view text(ShareRunState state);
std::string_view text(LocalEndReason reason);
std::string_view text(ShareAbortReason reason);

inline constexpr Nanos kShareCollisionWindow = 500'000'000;
inline constexpr std::uint32_t kShareSizeLimit = 16384;

// a is newer than b as a serial number: the wrapping difference a - b, read
// as signed 32-bit, is positive.
constexpr bool is_newer_share_id(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

struct ShareKey {
  std::string sharer;
  std::uint32_t id = 0;
  bool operator==(const ShareKey&) const = default;
};

struct ShareRecord {
  std::string sharer;
  std::uint32_t id = 0;
  proto::ShareStart start;
  // Creation time; for a remote share the local receive time.
  SessionTime started_at = 0;
  ShareRunState run_state = ShareRunState::Announced;
};

struct ShareAction {
  // "share.start" to one peer, or to every peer when `to` is absent.
  struct SendStart {
    std::optional<std::string> to;
    proto::ShareStart start;
    bool operator==(const SendStart&) const = default;
  };
  // "share.stop" to every peer.
  struct SendStop {
    std::uint32_t id;
    bool operator==(const SendStop&) const = default;
  };
  // "share.pause" to every peer.
  struct SendPause {
    std::uint32_t id;
    bool on;
    bool operator==(const SendPause&) const = default;
  };
  // The local share or share start ended.
  struct LocalEnded {
    LocalEndReason reason;
    bool operator==(const LocalEnded&) const = default;
  };
  // The viewed share became live or paused.
  struct RunStateChanged {
    std::string sharer;
    std::uint32_t id;
    ShareRunState state;
    bool operator==(const RunStateChanged&) const = default;
  };
  // The current share's parameters changed.
  struct Reconfigured {
    std::string sharer;
    std::uint32_t id;
    bool operator==(const Reconfigured&) const = default;
  };
  // Another share (or none) is now current.
  struct CurrentChanged {
    std::optional<ShareKey> previous;
    std::optional<ShareKey> current;
    bool operator==(const CurrentChanged&) const = default;
  };

  using Value = std::variant<SendStart, SendStop, SendPause, LocalEnded, RunStateChanged,
                             Reconfigured, CurrentChanged>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ShareAction> && std::is_constructible_v<Value, T>)
  ShareAction(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  bool operator==(const ShareAction&) const = default;
};

using ShareActions = std::vector<ShareAction>;

class ShareRules {
 public:
  explicit ShareRules(std::string own_id) : own_id_(std::move(own_id)) {}

  const std::string& own_id() const { return own_id_; }
  const std::optional<std::string>& current_sharer() const { return current_sharer_; }
  LocalShareState local_state() const { return local_state_; }
  std::uint32_t local_share_id() const { return local_share_id_; }
  const std::map<std::string, ShareRecord, std::less<>>& shares() const { return shares_; }
  const std::map<std::string, std::uint32_t, std::less<>>& last_seen() const { return last_seen_; }
  const std::map<std::string, std::uint32_t, std::less<>>& departed() const { return departed_; }
  std::uint64_t ignored() const { return ignored_; }
  std::uint32_t next_share_id() const { return next_share_id_; }
  bool paused() const { return paused_; }

  // Idle to Starting, when the user begins picking a source; false otherwise.
  bool begin_local();

  ShareActions start_local(SessionTime now, std::uint32_t width, std::uint32_t height,
                           std::optional<proto::VideoCodec> codec, proto::ShareSurface surface,
                           proto::Marks marks);
  // Ends the local share or share start; no reason means no notice.
  ShareActions stop_local(std::optional<LocalEndReason> reason);
  ShareActions abort_local(ShareAbortReason reason);
  ShareActions set_paused(bool paused);
  ShareActions set_region(std::uint32_t width, std::uint32_t height);
  ShareActions announce_to(std::string_view peer) const;
  ShareActions on_remote_start(SessionTime now, std::string_view sender,
                               const proto::ShareStart& start);
  ShareActions on_remote_stop(std::string_view sender, std::uint32_t id);
  ShareActions on_remote_pause(std::string_view sender, std::uint32_t id, bool on);
  ShareActions mark_live(std::string_view sharer);
  ShareActions on_peer_left(std::string_view peer);
  ShareActions remove_share(std::string_view sharer);

  std::optional<ShareKey> current_share() const;
  const ShareRecord* current_record() const;

 private:
  std::string own_id_;
  std::optional<std::string> current_sharer_;
  LocalShareState local_state_ = LocalShareState::Idle;
  std::uint32_t local_share_id_ = 0;
  std::map<std::string, ShareRecord, std::less<>> shares_;
  std::map<std::string, std::uint32_t, std::less<>> last_seen_;
  std::map<std::string, std::uint32_t, std::less<>> departed_;
  std::uint64_t ignored_ = 0;
  std::uint32_t next_share_id_ = 1;
  bool paused_ = false;
};

}  // namespace qev::session
