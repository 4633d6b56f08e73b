#pragma once
// The audio track writer of a meeting recording: one thread ("qev-recording")
// that keeps a mono 16 kHz WAV track per participant in the session folder,
// aligned to the wall clock since the recording's start (gaps of more than
// 100 ms become silence), fed through a queue of 512 messages. Producers on
// audio threads hand chunks to the shared `RecorderSink`, which never holds
// them up behind the writer: a full queue drops the chunk and counts it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qev/forms/session_record.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::recording {

using Instant = std::chrono::steady_clock::time_point;
using forms::TrackEntry;

inline constexpr std::size_t kWriterQueueCapacity = 512;
inline constexpr std::uint32_t kTrackRate = 16'000;
// Missing audio up to this many samples (100 ms) is not filled with silence.
inline constexpr std::uint64_t kGapTolerance = 1'600;

struct TrackIdentity {
  std::string participant;
  std::string pubkey;
  std::string display_name;
};

// Interleaved signed 16-bit audio of a remote participant.
struct PcmChunk {
  std::optional<std::string> participant;  // none: the local user
  Instant captured{};
  std::shared_ptr<const std::vector<std::int16_t>> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
};
// Mono audio already at 16 kHz (the local microphone).
struct Mono16kChunk {
  std::optional<std::string> participant;
  Instant captured{};
  std::vector<float> samples;
};
struct ParticipantsUpdate {
  std::vector<TrackIdentity> list;
};
struct SetActive {
  bool active = true;
};
struct WriterFinished {
  std::vector<TrackEntry> tracks;
  std::int64_t duration_ms = 0;
};
// None: the recording failed.
using WriterResult = std::optional<WriterFinished>;
struct Finish {
  std::shared_ptr<std::promise<WriterResult>> reply;
  Instant end{};
};
using WriterMessage = std::variant<PcmChunk, Mono16kChunk, ParticipantsUpdate, SetActive, Finish>;

// The writer's queue: bounded, many senders, one receiver that hears when
// every sender is gone. Its slots are made up front, so a push under its lock
// is a move, never an allocation.
class WriterQueue {
 public:
  enum class Push : std::uint8_t { Queued, Full, Gone };
  explicit WriterQueue(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}
  Push try_push(WriterMessage&& m);
  // Waits while the queue is full; false when the receiver is gone.
  bool push(WriterMessage&& m);
  // Waits for a message; none once it is empty and no sender remains.
  std::optional<WriterMessage> pop();
  void add_sender();
  void drop_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<WriterMessage>> slots_;  // a ring
  std::size_t head_ = 0, count_ = 0;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// A sending end; the queue hears when the last one goes.
class WriterSender {
 public:
  explicit WriterSender(std::shared_ptr<WriterQueue> queue);
  WriterSender(const WriterSender& other);
  WriterSender& operator=(const WriterSender&) = delete;
  ~WriterSender();
  WriterQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<WriterQueue> queue_;
};

// Producers meet here. Its lock only ever guards a push into the queue's
// ring (or the swap of the sender), so a producer that finds another one
// inside waits that long and keeps its chunk; it never waits for the writer.
class RecorderSink {
 public:
  // Resets the dropped count and replaces any earlier sender.
  void attach(WriterSender sender);
  // A full queue counts the chunk as dropped; without a sender, or with the
  // writer gone, it is discarded silently.
  void push(WriterMessage chunk);
  // Takes no lock: producers ask this before they build a chunk.
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  void close();
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::mutex mu_;
  std::optional<WriterSender> sender_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

// Every new track's whole list, written into the session manifest.
using TrackJournal =
    std::function<tavro::support::Result<void, std::string>(const std::vector<TrackEntry>& tracks)>;
// The journal of a session folder: its manifest read, its tracks replaced, written back.
TrackJournal session_journal(std::filesystem::path folder);
// A resumed round's consenters into the manifest of its session folder;
// "journal" when the manifest cannot be read (too large, a link, not
// parsing) or written, and then the file is left as it was.
tavro::support::Result<void, std::string> write_recording_consenters(
    const std::filesystem::path& folder, const std::vector<std::string>& consenters);

// Mono from interleaved samples: each group of `channels` (0 as 1) summed at
// 1/32768 a step and divided by the channel count, a short last group too.
std::vector<float> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

class RecordingWorker {
 public:
  struct Started {
    WriterSender control;  // for Participants, SetActive and Finish
    std::thread thread;
  };
  // A writer's queue before its thread runs. Attached to the sink from the
  // recording's start on, it keeps the audio that arrives while the session
  // folder is still being made (up to the queue's bound); the chunks keep
  // their capture instants, so they land at their place once the writer runs.
  struct Opened {
    std::shared_ptr<WriterQueue> queue;
    WriterSender control;
  };
  // Makes the queue and attaches a sending end to the sink.
  static Opened open(const std::shared_ptr<RecorderSink>& sink);
  // Starts the thread on an opened queue; on failure the queued chunks go
  // with it (the caller closes the sink).
  static tavro::support::Result<Started, std::string> run(Opened opened,
                                                          std::filesystem::path folder,
                                                          Instant start, TrackIdentity local,
                                                          TrackJournal journal);
  // Both at once: the thread, and a sending end attached to the sink.
  static tavro::support::Result<Started, std::string> spawn(std::shared_ptr<RecorderSink> sink,
                                                            std::filesystem::path folder,
                                                            Instant start, TrackIdentity local,
                                                            TrackJournal journal);
};

// A track whose recording never finished (the program ended mid-write) keeps
// the header sizes of its start: both RIFF sizes are rewritten from the file's
// length (whole samples, capped at the 4 GiB limit) and the file synced, so a
// recovered session's tracks read whole. False when the file is no track.
bool repair_track_sizes(const std::filesystem::path& track);

// The track file of the n-th track: "track-01.wav", "track-12.wav", "track-100.wav".
std::string track_file_name(std::uint64_t number);

}  // namespace qev::app::recording
