#pragma once
// The frame hub's state. Lock order: the hub lock is never held while
// converting, scaling or allocating packets; the change notification and the
// scratch pool have their own locks, taken without the hub lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_notice.hpp"
#include "qev/media/frame_hub.hpp"
#include "qev/media/pacing.hpp"
#include "qev/media/scaler.hpp"

namespace qev::media::impl {

// Buffers handed back for the next pulls or frames; its own lock, a leaf.
// At most `kept` wait.
template <class T>
class Recycler {
 public:
  explicit Recycler(std::size_t kept = SIZE_MAX) : kept_(kept) {}
  T take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    T t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  void give(T t) {
    std::lock_guard lock(mu_);
    if (free_.size() < kept_) free_.push_back(std::move(t));
  }

 private:
  const std::size_t kept_;
  std::mutex mu_;
  std::vector<T> free_;
};

// Packed I420 copies of frames that are gone, for the next frames: a fresh
// 3 MB buffer for each 1080p frame would be cleared and faulted in first.
using PackedPool = Recycler<PackedI420>;
inline constexpr std::size_t kPackedKept = 4;

// The newest picture of a source, shared with pulls in progress.
struct HubFrame {
  HubFrame(FrameImage i, std::uint64_t s, std::shared_ptr<PackedPool> p = nullptr)
      : image(std::move(i)), sequence(s), pool(std::move(p)) {}
  ~HubFrame() {
    if (pool && packed) pool->give(std::move(*packed));
  }
  FrameImage image;
  std::uint64_t sequence;
  // Packed I420 of a non-I420 picture, made by the first pull that needs it.
  std::once_flag packed_once;
  std::optional<PackedI420> packed;
  std::shared_ptr<PackedPool> pool;
};

struct SourceSlot {
  std::shared_ptr<HubFrame> newest;
  std::uint64_t sequence = 0;
  bool live = true;
};

struct Subscription {
  std::uint32_t id = 0;
  PaceCredit pace;
  double fps = 1;
  std::string owner;
  FrameRole role;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t last_sequence = 0;
  std::uint32_t generation = 1;
  bool redeliver = false;
};

// What a pull takes out of the lock to build its packet.
struct Delivery {
  std::shared_ptr<HubFrame> frame;
  FrameKind kind = FrameKind::Camera;
  std::uint32_t subscription = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t generation = 0;
};

using ScratchPool = Recycler<ScaleScratch>;

struct HubState {
  explicit HubState(std::shared_ptr<MonotonicClock> c) : clock(std::move(c)), epoch(clock->now()) {}
  std::shared_ptr<MonotonicClock> clock;
  const std::uint64_t epoch;
  std::mutex mu;  // guards sources, subscriptions and last_id
  std::map<FrameRole, SourceSlot> sources;
  std::unordered_map<std::uint32_t, Subscription> subscriptions;
  std::uint32_t last_id = 0;
  ChangeNotice changes;
  ScratchPool scratch;
  std::shared_ptr<PackedPool> packed = std::make_shared<PackedPool>(kPackedKept);
};

// The id after `last`: 0 is never used, 4294967295 wraps to 1, ids in use are skipped.
template <class InUse>
std::uint32_t next_subscription_id(std::uint32_t last, InUse in_use) {
  std::uint32_t id = last;
  do {
    id = id == UINT32_MAX ? 1 : id + 1;
  } while (in_use(id));
  return id;
}

// Steps 6 to 10 of a pull: geometry, planes, scaling and the header. Nothing
// when the picture's planes are not usable.
std::optional<FramePacket> build_packet(const Delivery& d, PacketFormat format, std::uint64_t epoch,
                                        ScratchPool& pool);

}  // namespace qev::media::impl
