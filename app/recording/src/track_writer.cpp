/*
 * Turns the audio chunks of a recording into one 16 kHz mono WAV file per participant in the
 * session folder. Producers hand chunks to a sink, which puts them on a bounded queue without
 * waiting for room. One worker thread takes them off, finds or creates the participant's track and
 * writes each chunk by its capture time, filling gaps with silence. Each new track is journaled
 * before its first sample is written. The thread ends on a Finish message, or once the queue is
 * empty and its last sender gone, and then closes the queue so that blocked senders wake.
 */
#include "qev/app/recording/track_writer.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <span>

#include "gofa/audio/wav.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "tavro/audio_resample/resampler.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::recording {

using tavro::support::err;

// ---- the queue ----

// Waking happens after the lock is let go, so the woken side does not meet it held.
WriterQueue::Push WriterQueue::try_push(WriterMessage&& m) {
  {
    std::lock_guard lock(mu_);
    // Both refusals leave m unmoved, so the caller still owns the chunk and decides where it is
    // freed.
    if (receiver_gone_) return Push::Gone;
    if (count_ == slots_.size()) return Push::Full;
    // The free slot lies count_ places after head_, wrapping round: with 8 slots, head_ 6 and
    // count_ 3, the message goes into slot 1.
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(m));
    ++count_;
  }
  // Senders waiting for room and the reader waiting for messages share this condition variable, so
  // waking just one thread could pick one that cannot go on.
  cv_.notify_all();
  return Push::Queued;
}

// Blocks while the ring is full, where try_push would refuse; false means the receiver has closed
// and m was not taken.
bool WriterQueue::push(WriterMessage&& m) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receiver_gone_ || count_ < slots_.size(); });
    if (receiver_gone_) return false;
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(m));
    ++count_;
  }
  cv_.notify_all();
  return true;
}

std::optional<WriterMessage> WriterQueue::pop() {
  std::optional<WriterMessage> m;
  {
    std::unique_lock lock(mu_);
    // Messages still queued are handed out after the last sender has gone; nullopt comes only when
    // the ring is empty as well.
    cv_.wait(lock, [&] { return count_ > 0 || senders_ == 0; });
    if (count_ == 0) return std::nullopt;
    m = std::move(slots_[head_]);
    // A moved-from optional still counts as holding a value, so the slot has to be emptied
    // explicitly.
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  cv_.notify_all();
  return m;
}

void WriterQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void WriterQueue::drop_sender() {
  std::lock_guard lock(mu_);
  --senders_;
  cv_.notify_all();
}

void WriterQueue::close_receiver() {
  // What was still queued is freed outside the lock.
  std::vector<std::optional<WriterMessage>> left(slots_.size());
  {
    std::lock_guard lock(mu_);
    // Never set back: from here on try_push returns Gone and push returns false, including a push
    // that was already waiting for room.
    receiver_gone_ = true;
    slots_.swap(left);
    head_ = count_ = 0;
  }
  cv_.notify_all();
}

WriterSender::WriterSender(std::shared_ptr<WriterQueue> queue) : queue_(std::move(queue)) {
  queue_->add_sender();
}
// A copy has to count itself too, or the first of the two to be destroyed would let pop report the
// end while the other can still send.
WriterSender::WriterSender(const WriterSender& other) : queue_(other.queue_) {
  queue_->add_sender();
}
WriterSender::~WriterSender() {
  queue_->drop_sender();
}

// ---- the sink ----

// An earlier sender goes after the lock is let go: it may take the last of a
// finished writer's queue, and its chunks, with it.
void RecorderSink::attach(WriterSender sender) {
  std::optional<WriterSender> earlier;
  {
    std::lock_guard lock(mu_);
    // Drops are counted per attachment, so a new recording does not inherit the count of the one
    // before.
    dropped_.store(0);
    if (sender_) earlier.emplace(*sender_);  // the queue's last owner, freed below
    sender_.emplace(std::move(sender));
    open_.store(true, std::memory_order_release);
  }
}

// Three producers (two remote voices and the microphone) arrive at the same
// instants all the time: a lock that dropped whatever found it taken lost
// seconds of voices per recording. The wait here is one ring slot's move; a
// refused chunk is freed after the lock is let go.
void RecorderSink::push(WriterMessage chunk) {
  WriterQueue::Push result = WriterQueue::Push::Gone;
  {
    std::lock_guard lock(mu_);
    if (sender_) result = sender_->queue().try_push(std::move(chunk));
  }
  // Only a full ring counts as a drop. A chunk that arrives with no sender attached, or after the
  // writer has closed, is discarded uncounted.
  if (result == WriterQueue::Push::Full) dropped_.fetch_add(1);
}

void RecorderSink::close() {
  std::optional<WriterSender> gone;
  {
    std::lock_guard lock(mu_);
    open_.store(false, std::memory_order_release);
    // The copy outlives the locked block, so the queue's last sender, and whatever it frees, goes
    // after the lock is released.
    if (sender_) gone.emplace(*sender_);
    sender_.reset();
  }
}

// ---- the pieces of the writer ----

namespace {

// The writer's thread journals tracks and the blocking pool writes the
// consenters into the same manifest: one rewrite at a time, or one of the
// two changes is lost.
std::mutex& manifest_rewrite_mutex() {
  static std::mutex mu;
  return mu;
}

// Any failure, reading included (too large, a link, not parsing), is "journal";
// a manifest that could not be read is never written.
tavro::support::Result<void, std::string> rewrite_manifest(
    const std::filesystem::path& folder, const std::function<void(SessionRecord&)>& change) {
  std::lock_guard lock(manifest_rewrite_mutex());
  auto session = read_session_json(folder);
  if (!session) return err(std::string("journal"));
  change(*session);
  if (!write_session_json(*session, folder)) return err(std::string("journal"));
  return {};
}

}  // namespace

// The journal replaces the manifest's track list as a whole, so it must be given every track so
// far, not just the newest. Other fields keep the values just read.
TrackJournal session_journal(std::filesystem::path folder) {
  return [folder = std::move(folder)](
             const std::vector<TrackEntry>& tracks) -> tavro::support::Result<void, std::string> {
    return rewrite_manifest(folder, [&](SessionRecord& s) { s.tracks = tracks; });
  };
}

tavro::support::Result<void, std::string> write_recording_consenters(
    const std::filesystem::path& folder, const std::vector<std::string>& consenters) {
  return rewrite_manifest(folder, [&](SessionRecord& s) { s.consenters = consenters; });
}

// Averages each group of interleaved samples into one float. An incomplete last group is still
// divided by the full channel count: with two channels, {16384, -16384, 16384} gives 0.0 and 0.25.
// Zero channels count as one.
std::vector<float> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  std::vector<float> out;
  out.reserve((samples.size() + c - 1) / c);
  for (std::size_t i = 0; i < samples.size(); i += c) {
    float sum = 0;
    for (std::size_t k = i; k < std::min(i + c, samples.size()); ++k)
      sum += static_cast<float>(samples[k]) / 32768.0f;
    out.push_back(sum / static_cast<float>(c));
  }
  return out;
}

// Sets the two size fields of a WAV header from the file's actual length. It takes the header to
// be 44 bytes and checks only for a regular file of at least that length that starts with RIFF.
// True means both fields were written and synced.
bool repair_track_sizes(const std::filesystem::path& track) {
  constexpr std::uint64_t kHeader = 44, kDataMax = 0xFFFFFFD3;
  const int fd = ::open(track.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char riff[4] = {};
  const bool is_track = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) >= kHeader &&
                        ::pread(fd, riff, 4, 0) == 4 && std::string_view(riff, 4) == "RIFF";
  bool ok = is_track;
  if (ok) {
    std::uint64_t data = static_cast<std::uint64_t>(st.st_size) - kHeader;
    // Samples are two bytes wide, so an odd trailing byte is not counted. A file of 1047 bytes has
    // 1003 after the header, which gives a data size of 1002 and a RIFF size of 1038.
    data = std::min(data - data % 2, kDataMax);
    const auto le32 = [](std::uint64_t v) {
      return std::array<unsigned char, 4>{
          static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    };
    const auto riff_size = le32(data + 36), data_size = le32(data);
    ok = ::pwrite(fd, riff_size.data(), 4, 4) == 4 && ::pwrite(fd, data_size.data(), 4, 40) == 4 &&
         ::fsync(fd) == 0;
  }
  ::close(fd);
  return ok;
}

std::string track_file_name(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Pads to at least two digits: 7 gives track-07.wav and 100 gives track-100.wav.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "track-" + digits + ".wav";
}

namespace {

// The 16 kHz sample at which audio captured `at` ends.
std::uint64_t track_position(Instant start, Instant at) {
  if (at <= start) return 0;
  const auto us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
  // The product is formed in 128 bits because it can exceed 64, and the division rounds down: 1.5
  // s is 1,500,000 microseconds and gives sample 24,000.
  const unsigned __int128 samples = static_cast<unsigned __int128>(us) * kTrackRate / 1'000'000;
  return samples > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(samples);
}

struct OpenTrack {
  gofa::audio::WavTrackWriter writer;
  std::optional<tavro::audio_resample::Resampler> resampler;
  // Samples in the file so far, silence included; place compares it with the position a chunk
  // should have.
  std::uint64_t written = 0;
};

// Its state is used by the worker's thread alone once run has started, so nothing here takes a
// lock.
class TrackWriterLoop {
 public:
  TrackWriterLoop(std::filesystem::path folder, Instant start, TrackIdentity local,
                  TrackJournal journal)
      : folder_(std::move(folder)),
        start_(start),
        local_(std::move(local)),
        journal_(std::move(journal)) {}

  void run(WriterQueue& queue) {
    for (;;) {
      auto message = queue.pop();
      if (!message) {
        (void)finish(std::chrono::steady_clock::now());
        return;
      }
      if (auto* f = std::get_if<Finish>(&*message)) {
        auto result = finish(f->end);
        if (f->reply) {
          try {
            // set_value throws if the promise already has a result; swallowing that lets the
            // thread end normally with the tracks finished.
            f->reply->set_value(std::move(result));
          } catch (const std::future_error&) {
          }
        }
        return;
      }
      std::visit([this](auto& m) { take(m); }, *message);
    }
  }

 private:
  void take(ParticipantsUpdate& m) {
    // The list replaces the directory, so a participant missing from it has further chunks
    // discarded, even if a track is already open.
    directory_.clear();
    for (auto& identity : m.list) directory_[identity.participant] = std::move(identity);
  }
  void take(SetActive& m) { active_ = m.active; }
  // run handles Finish before visiting; this overload exists because std::visit needs one for
  // every alternative.
  void take(Finish&) {}
  void take(Mono16kChunk& m) {
    OpenTrack* track = track_for(m.participant);
    if (!track) return;
    place(*track, m.captured, m.samples);
  }
  void take(PcmChunk& m) {
    OpenTrack* track = track_for(m.participant);
    if (!track || !m.samples) return;
    auto mono = downmix_to_mono(*m.samples, m.channels);
    if (m.rate == kTrackRate) {
      // Audio already at the track's rate bypasses the resampler. An earlier one is dropped with
      // what it held, so finish does not append that old audio at the end.
      track->resampler.reset();
      return place(*track, m.captured, mono);
    }
    // A rate change drops what the old resampler still held.
    if (!track->resampler || track->resampler->from_rate() != m.rate)
      track->resampler.emplace(m.rate, kTrackRate);
    place(*track, m.captured, track->resampler->process(mono));
  }

  // The chunk's track, made on its first chunk; none to discard the chunk.
  OpenTrack* track_for(const std::optional<std::string>& participant) {
    if (!active_ || !healthy_) return nullptr;
    const TrackIdentity* identity = &local_;
    if (participant) {
      auto it = directory_.find(*participant);
      if (it == directory_.end()) return nullptr;
      identity = &it->second;
    }
    if (auto it = tracks_.find(participant); it != tracks_.end()) return &it->second;
    auto made = create_track(*identity, !participant);
    if (!made) {
      // One failed track ends the whole recording: later chunks are discarded and finish returns
      // no result.
      healthy_ = false;
      return nullptr;
    }
    return &tracks_.emplace(participant, std::move(*made)).first->second;
  }

  std::optional<OpenTrack> create_track(const TrackIdentity& identity, bool local) {
    const std::uint64_t number = count_ + 1;
    const std::string file = track_file_name(number);
    const auto path = folder_ / file;
    struct stat st {};
    // lstat looks at a link itself, so even a dangling one counts as taken. Only ENOENT lets the
    // name be used; other errors refuse it.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
      return std::nullopt;  // never overwritten
    auto writer = gofa::audio::WavTrackWriter::create(path, kTrackRate);
    if (!writer) return std::nullopt;
    entries_.push_back({file, identity.participant, identity.pubkey, identity.display_name, local});
    count_ = number;
    // The full list is journaled before any audio is written. An empty journal function counts as
    // a failure.
    if (!journal_ || !journal_(entries_)) {
      (void)writer->finish();
      return std::nullopt;
    }
    return OpenTrack{std::move(writer).value(), std::nullopt, 0};
  }

  // captured marks the end of the chunk, so its start is found by counting back. With 320 samples
  // captured 2 s in, end is 32,000 and begin 31,680; if 16,000 are written and the gap exceeds the
  // tolerance, 15,680 zeros go first. Smaller gaps and overlaps are ignored, and the samples are
  // simply appended.
  void place(OpenTrack& track, Instant captured, std::span<const float> samples) {
    const std::uint64_t end = track_position(start_, captured);
    const std::uint64_t begin = end > samples.size() ? end - samples.size() : 0;
    if (begin > track.written + kGapTolerance) {
      static const std::vector<float> kSilence(4096, 0.0f);
      while (track.written < begin) {
        const auto n = std::min<std::uint64_t>(kSilence.size(), begin - track.written);
        if (!track.writer.write_samples(std::span(kSilence.data(), n))) return fail();
        track.written += n;
      }
    }
    if (!track.writer.write_samples(samples)) return fail();
    track.written += samples.size();
  }
  void fail() { healthy_ = false; }

  WriterResult finish(Instant end) {
    bool ok = healthy_;
    // The local track first (no id sorts first), then by participant id.
    for (auto& [participant, track] : tracks_) {
      if (track.resampler) {
        auto rest = track.resampler->flush();
        if (!track.writer.write_samples(rest)) ok = false;
      }
      if (!track.writer.finish()) ok = false;
    }
    if (!ok) return std::nullopt;
    std::int64_t ms = 0;
    if (end > start_)
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start_).count();
    return WriterFinished{entries_, ms};
  }

  std::filesystem::path folder_;
  Instant start_;
  TrackIdentity local_;
  TrackJournal journal_;
  // In order of creation, which is also the order of the track numbers.
  std::vector<TrackEntry> entries_;
  std::uint64_t count_ = 0;
  std::map<std::string, TrackIdentity> directory_;
  // The local microphone has the key nullopt. References into a std::map stay valid as tracks are
  // added, so track_for can return pointers to its elements.
  std::map<std::optional<std::string>, OpenTrack> tracks_;
  bool active_ = true;
  bool healthy_ = true;
};

}  // namespace

RecordingWorker::Opened RecordingWorker::open(const std::shared_ptr<RecorderSink>& sink) {
  auto queue = std::make_shared<WriterQueue>(kWriterQueueCapacity);
  // This sender exists before the thread does, so the reader cannot find zero senders and stop at
  // once. Chunks sent through the sink before run wait in the ring.
  WriterSender control(queue);
  if (sink) sink->attach(WriterSender(queue));
  return Opened{std::move(queue), std::move(control)};
}

tavro::support::Result<RecordingWorker::Started, std::string> RecordingWorker::run(
    Opened opened, std::filesystem::path folder, Instant start, TrackIdentity local,
    TrackJournal journal) {
  auto loop = std::make_shared<TrackWriterLoop>(std::move(folder), start, std::move(local),
                                                std::move(journal));
  std::thread thread;
  try {
    thread = std::thread([queue = opened.queue, loop] {
      tavro::support::name_this_thread("qev-recording");
      loop->run(*queue);
      // Without this, a push blocked on a full ring would wait forever once the loop has returned.
      queue->close_receiver();
    });
  } catch (const std::system_error& e) {
    opened.queue->close_receiver();
    return err(std::string(e.what()));
  }
  // The caller must join or detach this thread, since destroying a joinable std::thread terminates
  // the process.
  return Started{std::move(opened.control), std::move(thread)};
}

tavro::support::Result<RecordingWorker::Started, std::string> RecordingWorker::spawn(
    std::shared_ptr<RecorderSink> sink, std::filesystem::path folder, Instant start,
    TrackIdentity local, TrackJournal journal) {
  auto started = run(open(nullptr), std::move(folder), start, std::move(local), std::move(journal));
  // The sink is attached only after the thread has started, so a failed start leaves its current
  // sender in place.
  if (started && sink) sink->attach(started->control);
  return started;
}

}  // namespace qev::app::recording
