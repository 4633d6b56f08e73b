#include "data_channel/sctp_backlog.hpp"

#include <algorithm>
#include <string>

#include "data_channel/sctp_packet.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kSctpBacklogTag = "src/data_channel/sctp_backlog.cpp";

// Out-of-order TSNs remembered past a gap; more (only a peer that skips on
// purpose sends that many) count the gap as filled, which undercounts.
constexpr std::size_t kMaxAhead = 4096;
// Fragments of unfinished messages remembered; an honest peer's receive
// window holds far fewer. Past it fragments stay counted (the cap comes sooner).
constexpr std::size_t kMaxFragments = 4096;
using sctp::kAbortChunk;
using sctp::kAuthChunk;
using sctp::kCommonHeader;
using sctp::kCookieAckChunk;
using sctp::kCookieEchoChunk;
using sctp::kDataChunk;
using sctp::kErrorChunk;
using sctp::kForwardTsnChunk;
using sctp::kInitAckChunk;
using sctp::kInitChunk;
using sctp::kReflectedTag;
using sctp::kShutdownCompleteChunk;
constexpr std::uint8_t kBegin = 0x02;
constexpr std::uint8_t kEnd = 0x01;
constexpr std::size_t kForwardTsnHeader = 8;
constexpr std::size_t kDataHeader = 16;

std::uint32_t read16(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 8 | p[1];
}
std::uint32_t read32(const std::uint8_t* p) {
  return read16(p) << 16 | read16(p + 2);
}
// Serial number order of TSNs.
bool newer(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Calls `fn(chunk, length)` for each whole chunk of `packet`, up to the first
// whose length does not fit.
template <class F>
void for_each_chunk(std::span<const std::uint8_t> packet, F fn) {
  for (std::size_t at = kCommonHeader; at + 4 <= packet.size();) {
    const std::uint8_t* chunk = packet.data() + at;
    const std::size_t length = read16(chunk + 2);
    if (length < 4 || length > packet.size() - at) break;
    fn(chunk, length);
    at += (length + 3) & ~std::size_t{3};
  }
}

GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* backlog = static_cast<std::shared_ptr<SctpBacklog>*>(data)->get();
  const auto enter = [backlog](GstBuffer* buffer) {
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
    const bool keep = backlog->enter({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    return keep;
  };
  bool keep = true;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    keep = enter(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0, n = gst_buffer_list_length(list); i < n && keep; ++i)
      keep = enter(gst_buffer_list_get(list, i));
  }
  return keep ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

}  // namespace

bool SctpBacklog::first_sight_locked(std::uint32_t tsn) {
  if (!tsn_started_) {
    tsn_started_ = true;
    cumulative_ = tsn;
    return true;
  }
  if (!newer(tsn, cumulative_) || !ahead_.insert(tsn).second) return false;
  while (ahead_.erase(cumulative_ + 1) == 1) ++cumulative_;
  if (ahead_.size() > kMaxAhead) {
    for (auto t : ahead_)
      if (newer(t, cumulative_)) cumulative_ = t;
    ahead_.clear();
  }
  return true;
}

bool SctpBacklog::keep_fragment_locked(std::uint32_t tsn, std::uint8_t flags, std::uint64_t size) {
  if ((flags & (kBegin | kEnd)) == (kBegin | kEnd)) return false;  // a whole message in one chunk
  if (fragments_.size() >= kMaxFragments) {
    const bool first = !fragments_full_logged_;
    fragments_full_logged_ = true;
    return first;
  }
  fragments_[tsn] = {flags, size};
  // Whole once consecutive TSNs run from a begin to an end fragment; a fragment
  // in order that does not end its message cannot finish it (no walk per fragment).
  if (!(flags & kEnd) && !fragments_.contains(tsn + 1)) return false;
  std::uint32_t first = tsn, last = tsn;
  for (;;) {
    const auto& f = fragments_.at(first);
    if (f.flags & kBegin) break;
    if (!fragments_.contains(first - 1)) return false;
    --first;
  }
  for (;;) {
    const auto& f = fragments_.at(last);
    if (f.flags & kEnd) break;
    if (!fragments_.contains(last + 1)) return false;
    ++last;
  }
  for (std::uint32_t t = first;; ++t) {
    fragments_.erase(t);
    if (t == last) break;
  }
  return false;
}

void SctpBacklog::forward_locked(std::uint32_t cumulative) {
  if (!tsn_started_ || newer(cumulative, cumulative_)) {
    tsn_started_ = true;
    cumulative_ = cumulative;
    std::erase_if(ahead_, [&](std::uint32_t t) { return !newer(t, cumulative_); });
    while (ahead_.erase(cumulative_ + 1) == 1) ++cumulative_;
  }
  // What is left up to `cumulative` belongs to messages the sender gave up.
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    if (newer(it->first, cumulative)) {
      ++it;
      continue;
    }
    out_ += it->second.size;
    it = fragments_.erase(it);
  }
}

bool SctpBacklog::enter(std::span<const std::uint8_t> packet) {
  std::uint64_t held = 0;
  bool fragments_full = false;
  // Logged after the lock: a log line may reach sinks.
  struct LogFull {
    const bool& full;
    ~LogFull() {
      if (full)
        bridge_log(Severity::Warning, kSctpBacklogTag,
                   "too many unfinished SCTP messages; later fragments stay counted");
    }
  } log_full{fragments_full};
  {
    std::unique_lock lock(mu_);
    if (over_) {
      dropped_ += packet.size();
      lock.unlock();
      if (on_dropped_) on_dropped_(packet);
      return false;
    }
    // Ended by the remote: nothing more of the association reaches the stack,
    // least of all the ABORTs a remote sends in answer to our retransmissions.
    if (aborted_) return false;
    const std::uint32_t tag = packet.size() >= kCommonHeader ? read32(packet.data() + 4) : 0;
    bool abort = false, reflected = false, other_association = false, handshake_end = false;
    for_each_chunk(packet, [&](const std::uint8_t* chunk, std::size_t) {
      abort |= chunk[0] == kAbortChunk;
      other_association |= chunk[0] == kInitChunk || chunk[0] == kInitAckChunk;
      handshake_end |= chunk[0] == kCookieEchoChunk || chunk[0] == kCookieAckChunk;
      reflected |= (chunk[0] == kAbortChunk || chunk[0] == kShutdownCompleteChunk) &&
                   (chunk[1] & kReflectedTag);
    });
    // The remote's end of the handshake, carrying the tag our stack chose:
    // our stack takes the association as up with it.
    if (!agreed_ && handshake_end && own_tag_ && peer_tag_ && tag == *own_tag_) agreed_ = true;
    // Ours, or with the T bit the remote's own: else not for this association.
    const bool for_us = agreed_ && (reflected ? tag == *peer_tag_ : tag == *own_tag_);
    if (abort) {
      // Before the handshake is done the stack fails the setup itself: no
      // message can wait in it yet.
      if (!agreed_) return true;
      if (!for_us) return false;
      aborted_ = true;
      lock.unlock();
      if (on_aborted_) on_aborted_();
      return false;
    }
    if (agreed_ && (!for_us || other_association)) return false;
    std::uint64_t payload = 0;
    int stream = -1;
    for_each_chunk(packet, [&](const std::uint8_t* chunk, std::size_t length) {
      if (chunk[0] == kDataChunk && length >= kDataHeader &&
          first_sight_locked(read32(chunk + 4))) {
        payload += length - kDataHeader;
        stream = read16(chunk + 8);
        fragments_full |= keep_fragment_locked(read32(chunk + 4), chunk[1], length - kDataHeader);
      } else if (chunk[0] == kForwardTsnChunk && length >= kForwardTsnHeader) {
        forward_locked(read32(chunk + 4));
      }
    });
    if (payload == 0) return true;
    held = backlog_locked() + payload;
    if (held <= cap_) {
      in_ += payload;
      peak_ = std::max(peak_, held);
      return true;
    }
    over_ = true;
    over_stream_ = stream;
    dropped_ += packet.size();
  }
  bridge_log(Severity::Error, kSctpBacklogTag,
             "SCTP decoder holds " + std::to_string(held) +
                 " bytes the application has not taken, over its cap of " + std::to_string(cap_) +
                 "; the connection stops reading data channels");
  if (on_over_cap_) on_over_cap_();
  return false;
}

void SctpBacklog::sent(std::span<const std::uint8_t> packet) {
  if (packet.size() < kCommonHeader) return;
  std::lock_guard lock(mu_);
  if (agreed_) return;
  bool established = false, reflected = false;
  std::optional<std::uint32_t> initiate;
  for_each_chunk(packet, [&](const std::uint8_t* chunk, std::size_t length) {
    switch (chunk[0]) {
      case kInitChunk:
      case kInitAckChunk:
        if (length >= 8) initiate = read32(chunk + 4);
        break;
      case kAbortChunk:
      case kShutdownCompleteChunk:
        reflected |= (chunk[1] & kReflectedTag) != 0;
        break;
      // What may go out before the association is up (an ERROR and AUTH
      // bundled with the COOKIE ECHO); every other chunk only once it is.
      case kErrorChunk:
      case kCookieEchoChunk:
      case kAuthChunk:
        break;
      default:
        established = true;
    }
  });
  const std::uint32_t tag = read32(packet.data() + 4);
  if (initiate) own_tag_ = initiate;
  // An INIT carries tag zero; every other packet the remote's tag.
  if (tag != 0 && !reflected) peer_tag_ = tag;
  if (established && own_tag_ && peer_tag_) agreed_ = true;
}

void SctpBacklog::leave(std::uint64_t size) {
  std::lock_guard lock(mu_);
  out_ += size;
}

std::uint64_t SctpBacklog::backlog() const {
  std::lock_guard lock(mu_);
  return backlog_locked();
}
std::uint64_t SctpBacklog::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}
bool SctpBacklog::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}
bool SctpBacklog::agreed() const {
  std::lock_guard lock(mu_);
  return agreed_;
}
int SctpBacklog::over_stream() const {
  std::lock_guard lock(mu_);
  return over_stream_;
}
bool SctpBacklog::over_cap() const {
  std::lock_guard lock(mu_);
  return over_;
}
std::uint64_t SctpBacklog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void SctpBacklog::watch(GstElement* sctpdec, const std::shared_ptr<SctpBacklog>& backlog) {
  GstPad* sink = gst_element_get_static_pad(sctpdec, "sink");
  if (!sink) {
    bridge_log(Severity::Error, kSctpBacklogTag,
               "SCTP decoder without an input pad: its backlog is not counted");
    return;
  }
  gst_pad_add_probe(sink,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_packet, new std::shared_ptr<SctpBacklog>(backlog),
                    [](gpointer p) { delete static_cast<std::shared_ptr<SctpBacklog>*>(p); });
  gst_object_unref(sink);
}

}  // namespace rtc_bridge::impl
