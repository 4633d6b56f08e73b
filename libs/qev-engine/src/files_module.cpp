// The files module: binds the sending and receiving halves of the file
// protocol to the session and pumps accepted files over the File channels.
#include "qev/engine/files_module.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "qev/files/receive_folder.hpp"
#include "qev/proto/packets.hpp"

namespace qev::engine {

using files::StateKind;
using files::TransferState;
namespace ts = tavro::support;

namespace {

// Tokens in a Bucket are bytes times 10^9, so nanoseconds times kFileRate can be added without a
// division and its rounding; 128 bits leave room for the product.
constexpr unsigned __int128 kNano = 1'000'000'000;
constexpr std::uint64_t kFrameNeeds = kFileChunk + kFileFrameHeader;  // a whole frame fits
// Reading past the announced size by one byte tells a grown file from its end.
constexpr std::uint64_t kLargestReceivable = 2'147'483'648ULL;

bool open_record(const files::SenderRecord& r) {
  return r.state.open();
}

// Sets only the kind; a caller that knows the cause fills in failure.io afterwards.
TransferState failed(files::FailureKind kind) {
  TransferState s{StateKind::Failed, {}, {}, {}};
  s.failure.kind = kind;
  return s;
}

}  // namespace

// The sending side of one file towards one peer.
struct FilesModule::Reader {
  // Owned: the destructor closes it, which is why copying is deleted.
  int fd = -1;
  std::uint64_t size = 0;
  // Passed to pread as an explicit offset, because duplicated descriptors share one file offset
  // and the readers of other peers must not move this one. It never passes size, so size -
  // position cannot wrap.
  std::uint64_t position = 0;
  // A frame the host handed back. It was encoded with the current next_seq and its bytes are
  // already behind position, so it has to go out before anything new is read.
  std::optional<ModuleBytes> pending_frame;
  std::uint32_t next_seq = 0;
  // Set once read_chunk has returned 0; from then on only a pending frame can still be sent.
  bool eof = false;

  Reader(int f, std::uint64_t s) : fd(f), size(s) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (fd >= 0) ::close(fd);
  }

  // Up to one chunk, never past the announced size; an error for a file that grew.
  std::optional<std::size_t> read_chunk(std::uint8_t* buffer) {
    const std::uint64_t want = std::min<std::uint64_t>(kFileChunk, size - position);
    // All announced bytes are read. With size 10 and position 10, one byte is tried at offset 10:
    // getting it means the file grew, and only a clean end of file returns 0.
    if (want == 0) {
      std::uint8_t probe = 0;
      for (;;) {
        const ssize_t n = ::pread(fd, &probe, 1, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return std::nullopt;  // more than announced, or an error
        return 0;
      }
    }
    std::size_t got = 0;
    // pread may deliver less than asked, so the loop goes on until the chunk is full or the file
    // ends.
    while (got < want) {
      const ssize_t n = ::pread(fd, buffer + got, want - got, static_cast<off_t>(position + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    position += got;
    return got;
  }
};

// One offer and its readers, keyed by peer id. Peers progress independently, each with its own
// descriptor, position and sequence numbers.
struct FilesModule::Entry {
  files::OutgoingFile offer;
  std::shared_ptr<const files::OfferSource> source;
  std::map<std::string, std::unique_ptr<Reader>> readers;
  std::uint64_t skipped = 0;  // kept after the source is let go

  // An open record keeps the source alive in publish and protects the entry from being dropped in
  // offer.
  bool any_open() const {
    return std::any_of(offer.records().begin(), offer.records().end(), open_record);
  }
  // Decides whether pump stays armed; an offer nobody has accepted yet needs no pumping.
  bool any_running() const {
    return std::any_of(offer.records().begin(), offer.records().end(),
                       [](const files::SenderRecord& r) { return r.state.running(); });
  }
};

// The command carries only a shared base pointer; on_command casts it back to FilesRequest.
FilesCommand files_command(FilesRequest::Value value) {
  return FilesCommand{std::make_shared<FilesRequest>(std::move(value))};
}

SessionEvent wrap_files_event(ModulePayload event) {
  return ev::Files{std::move(event)};
}

std::optional<FilesReceive> files_receive(const core::FileSettings& settings) {
  // Without a folder there is no receiving half: incoming_ stays empty and on_ctl declines offers.
  if (!settings.dir || settings.dir->empty()) return std::nullopt;
  FilesReceive r;
  r.config.folder = *settings.dir;
  // A setting of 0 becomes a limit of 1, and 5,000,000,000 is cut to 2,147,483,648.
  r.config.max_file_size =
      settings.max_bytes == 0 ? 1 : std::min(settings.max_bytes, kLargestReceivable);
  r.config.max_pending_per_peer = 2;
  r.config.max_total_bytes = 1'073'741'824ULL;
  // The receiver itself must not accept; on_ctl does it, because only there is the size compared
  // with auto_accept_bytes.
  r.config.auto_accept = false;
  // With max_bytes 0 this gives 0, which switches automatic acceptance off.
  r.auto_accept_bytes = std::min(settings.auto_accept_bytes, settings.max_bytes);
  return r;
}

namespace {

ts::Result<files_cmd::Offer, files::FilesError> offer_from_source(
    ts::Result<files::OfferSource, files::FilesError> source, std::uint64_t max_bytes) {
  if (!source) return ts::err(source.error());
  // Empty and oversized sources are refused before the digest is asked for. A size equal to
  // max_bytes still passes.
  if (source->size == 0) return ts::err(files::FilesError::of(files::FilesErrorKind::NotOfferable));
  if (source->size > max_bytes)
    return ts::err(files::FilesError::of(files::FilesErrorKind::LimitExceeded));
  auto digest = source->digest();
  if (!digest) return ts::err(digest.error());
  return files_cmd::Offer{std::make_shared<const files::OfferSource>(std::move(source).value()),
                          *digest, max_bytes};
}

ts::Result<files::ArchiveLimits, files::FilesError> offer_archive_limits(
    const std::filesystem::path& temp_dir, std::uint64_t max_bytes,
    std::function<bool(const std::filesystem::path&)> skip) {
  // Archives of the user's folders are made here: never in a folder another user controls.
  if (auto folder = files::prepare_receive_folder(temp_dir); !folder)
    return ts::err(folder.error());
  // The limit applies while an archive is being made; offer_from_source then checks the resulting
  // size against the same value.
  files::ArchiveLimits limits;
  limits.max_archive_bytes = max_bytes;
  limits.skip = std::move(skip);
  return limits;
}

}  // namespace

// Starts from a file that is already open, with its path passed alongside. The temporary folder is
// checked first, so nothing is prepared when it is refused.
ts::Result<files_cmd::Offer, files::FilesError> prepare_offer_files(
    std::shared_ptr<const files::OpenedFile> opened, const std::filesystem::path& path,
    const std::filesystem::path& temp_dir, std::uint64_t max_bytes,
    std::function<bool(const std::filesystem::path&)> skip) {
  auto limits = offer_archive_limits(temp_dir, max_bytes, std::move(skip));
  if (!limits) return ts::err(limits.error());
  return offer_from_source(
      files::OfferSource::prepare_opened(std::move(opened), path, temp_dir, *limits), max_bytes);
}

ts::Result<files_cmd::Offer, files::FilesError> prepare_offer_files(
    const std::filesystem::path& path, const std::filesystem::path& temp_dir,
    std::uint64_t max_bytes, std::function<bool(const std::filesystem::path&)> skip) {
  auto limits = offer_archive_limits(temp_dir, max_bytes, std::move(skip));
  if (!limits) return ts::err(limits.error());
  return offer_from_source(files::OfferSource::prepare(path, temp_dir, *limits), max_bytes);
}

FilesModule::FilesModule(std::optional<FilesReceive> receive, ChatIdSource ids)
    : ids_(std::move(ids)) {
  if (receive) {
    // Has to be read before the config is moved into incoming_ below. The smaller value wins, so
    // nothing above the receivable size is accepted unasked.
    auto_accept_bytes_ = std::min(receive->config.max_file_size, receive->auto_accept_bytes);
    incoming_.emplace(std::move(receive->config));
  }
}

// Defined here because Entry is complete only in this file, and destroying the unique_ptr elements
// of outgoing_ needs the complete type.
FilesModule::~FilesModule() = default;

// Adds tokens for the time since the last call, up to kFileBurst. Half a second adds 500,000,000
// times kFileRate, which is half of kFileRate in bytes. If now lies before last_refill, nothing is
// added and last_refill does not go back.
void FilesModule::Bucket::refill(std::uint64_t now) {
  const std::uint64_t from = last_refill;
  last_refill = std::max(last_refill, now);
  const std::uint64_t elapsed = now > from ? now - from : 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(kFileBurst) * kNano;
  tokens = std::min(cap, tokens + static_cast<unsigned __int128>(elapsed) * kFileRate);
}

// Asks for a full chunk even when the next one is shorter, so a charge for one chunk is always
// covered.
bool FilesModule::Bucket::has_chunk() const {
  return tokens / kNano >= kFileChunk;
}

// The entries sit behind unique_ptr, so the pointer survives growth of outgoing_ but not the erase
// in offer.
FilesModule::Entry* FilesModule::entry_of(const proto::Uuid& tid) {
  for (auto& e : outgoing_)
    if (e->offer.tid() == tid) return e.get();
  return nullptr;
}

void FilesModule::send(Step& step, const std::vector<files::PeerMessage>& messages) {
  for (const auto& m : messages) step.host.send(m.peer, module_action::Ctl{m.message});
}

void FilesModule::send(Step& step, const std::optional<files::PeerMessage>& message) {
  if (message) step.host.send(message->peer, module_action::Ctl{message->message});
}

void FilesModule::apply(Step& step, files::ReceiverOutcome outcome) {
  send(step, outcome.messages);
  for (const auto& e : outcome.events) {
    // Only new offers become events of their own here; other changes reach the listener through
    // the list that publish pushes.
    if (e.kind != files::TransferEventKind::NewOffer || !incoming_) continue;
    // The event carries just the id, so the sender is looked up, and nothing is pushed if the
    // transfer is already gone.
    if (const auto* t = incoming_->find(e.tid))
      step.push(std::make_shared<FilesEvent>(FilesEvent::OfferWaiting{t->sender, e.tid}));
  }
}

void FilesModule::on_command(Step& step, const FilesCommand& command) {
  // A body of another type yields null and the command is ignored.
  const auto* request = dynamic_cast<const FilesRequest*>(command.body.get());
  if (!request) return;
  const std::uint64_t now = step.host.now();
  if (const auto* o = std::get_if<files_cmd::Offer>(&request->value)) {
    // Returns without the pump below, because offer pumps by itself once the file is accepted for
    // sending.
    offer(step, *o);
    return;
  }
  if (const auto* a = std::get_if<files_cmd::Accept>(&request->value)) {
    if (incoming_) apply(step, incoming_->accept(a->tid, now));
  } else if (const auto* d = std::get_if<files_cmd::Decline>(&request->value)) {
    if (incoming_) apply(step, incoming_->decline(d->tid));
  } else if (const auto* c = std::get_if<files_cmd::Cancel>(&request->value)) {
    // The id may belong to either direction, so both halves are asked.
    if (Entry* e = entry_of(c->tid)) send(step, e->offer.cancel_all());
    if (incoming_) apply(step, incoming_->cancel(c->tid));
  }
  pump(step);
}

void FilesModule::offer(Step& step, const files_cmd::Offer& o) {
  auto busy = [&] { step.push(std::make_shared<FilesEvent>(FilesEvent::Notice{"busy"})); };
  auto refused = [&] {
    step.push(std::make_shared<FilesEvent>(FilesEvent::Notice{"cannot-offer"}));
  };
  if (!o.source) return refused();
  // Makes room by dropping entries without an open record, starting from the front. If all of them
  // are still open, the new offer is turned away as busy.
  while (outgoing_.size() >= kOutgoingLimit) {
    auto done = std::find_if(outgoing_.begin(), outgoing_.end(),
                             [](const auto& e) { return !e->any_open(); });
    if (done == outgoing_.end()) return busy();
    outgoing_.erase(done);
  }
  // Recipients are the peers live at this moment; someone who joins later is not added. A peer
  // without known caps is entered with a maximum of 0.
  std::vector<files::Recipient> recipients;
  for (const auto& peer : step.host.live_peers()) {
    const auto caps = step.host.peer_caps(peer);
    recipients.push_back(files::Recipient{peer, caps ? caps->maxFile : 0});
  }
  auto made = files::OutgoingFile::create(ids_(), o.source->display_name, o.source->size, o.digest,
                                          recipients, o.max_bytes, step.host.now());
  if (!made) return refused();
  auto [file, messages] = std::move(made).value();
  // Stored before the messages go out, so entry_of finds it when an answer arrives.
  outgoing_.push_back(
      std::make_unique<Entry>(Entry{std::move(file), o.source, {}, o.source->skipped}));
  send(step, messages);
  pump(step);
}

void FilesModule::on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) {
  const std::uint64_t now = step.host.now();
  if (const auto* m = std::get_if<proto::FileOffer>(&message.body)) {
    if (incoming_) {
      apply(step, incoming_->on_offer(sender, m->tid, m->name, m->size, now));
    } else {
      step.host.send(sender,
                     module_action::Ctl{{proto::FileDecline{m->tid, proto::DeclineReason::Busy}}});
      step.push(std::make_shared<FilesEvent>(FilesEvent::Notice{"unavailable"}));
    }
    // Runs after on_offer, which may have rejected the file. The id comes from the remote side, so
    // the sender must match too, and the state must still be Offered. A threshold of 0 disables
    // this.
    if (auto_accept_bytes_ != 0 && incoming_) {
      const auto* t = incoming_->find(m->tid);
      if (t && t->sender == sender && t->state.kind == StateKind::Offered &&
          t->size <= auto_accept_bytes_)
        apply(step, incoming_->accept(m->tid, now));
    }
  } else if (const auto* m = std::get_if<proto::FileAccept>(&message.body)) {
    if (Entry* e = entry_of(m->tid)) e->offer.on_accept(sender, now);
  } else if (const auto* m = std::get_if<proto::FileDecline>(&message.body)) {
    if (Entry* e = entry_of(m->tid)) e->offer.on_decline(sender, m->reason);
  } else if (const auto* m = std::get_if<proto::FileDone>(&message.body)) {
    if (incoming_) {
      const auto* t = incoming_->find(m->tid);
      // The done message and the file data travel on different channels, so it can overtake the
      // last frames. With 60 of 100 bytes received the digest is parked, and on_channel_data
      // passes it on when the count reaches 100. A repeated message does not replace the first
      // digest.
      if (t && t->sender == sender && t->state.running() && t->received < t->size)
        parked_done_.try_emplace({sender, m->tid}, m->sha256);
      else
        apply(step, incoming_->on_done(sender, m->tid, m->sha256));
    }
  } else if (const auto* m = std::get_if<proto::FileCancel>(&message.body)) {
    if (Entry* e = entry_of(m->tid)) e->offer.on_cancel(sender, m->by, m->reason);
    if (incoming_) apply(step, incoming_->on_cancel(sender, m->tid, m->by, m->reason));
  } else {
    // Other control messages do not concern files and cause neither pumping nor a new list.
    return;
  }
  pump(step);
}

void FilesModule::on_channel_data(Step& step, const std::string& sender, ModuleBytes frame) {
  // The length is tested first, because the fixed offsets below need a whole header: kind in byte
  // 0, transfer id in 1 to 16, sequence number in 17 to 20.
  if (frame.size() < kFileFrameHeader || frame[0] != proto::FILE_FRAME_KIND || !incoming_) return;
  proto::Uuid tid;
  std::copy(frame.begin() + 1, frame.begin() + 17, tid.bytes.begin());
  // Little-endian: bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513. Each byte is widened before its shift,
  // so shifting byte 20 by 24 cannot overflow a signed int.
  const std::uint32_t seq =
      static_cast<std::uint32_t>(frame[17]) | static_cast<std::uint32_t>(frame[18]) << 8 |
      static_cast<std::uint32_t>(frame[19]) << 16 | static_cast<std::uint32_t>(frame[20]) << 24;
  apply(step, incoming_->on_frame(sender, tid, seq, std::span(frame).subspan(kFileFrameHeader),
                                  step.host.now()));
  // Looked up anew, since the frame just handled may have ended the transfer.
  const auto* t = incoming_->find(tid);
  if (t && t->sender == sender && t->state.running() && t->received == t->size) {
    if (auto parked = parked_done_.find({sender, tid}); parked != parked_done_.end()) {
      // Copied before the erase, which destroys the stored digest.
      const crypto::Digest digest = parked->second;
      parked_done_.erase(parked);
      apply(step, incoming_->on_done(sender, tid, digest));
    }
  }
  // Arriving data opens no room for sending, so the list is published without a pump.
  publish(step);
}

void FilesModule::on_peer_notice(Step& step, const PeerNotice& n) {
  if (n.peer_left()) return peer_left(step, n.peer);
  if (const auto* c = std::get_if<notice::ChannelState>(&n.what)) {
    if (c->kind != ChannelKind::File) return;
    // A closed File channel ends the peer's transfers just as its departure does.
    if (!c->open) return peer_left(step, n.peer);
    pump(step);
  } else if (const auto* b = std::get_if<notice::BufferedLow>(&n.what)) {
    if (b->kind == ChannelKind::File) pump(step);
  } else if (const auto* r = std::get_if<notice::TransferReport>(&n.what)) {
    proto::Uuid tid;
    tid.bytes = r->transfer;
    if (Entry* e = entry_of(tid)) {
      // A nonzero status reports queued bytes in value; zero means the transfer broke and is
      // failed as a broken pipe.
      if (r->status != 0) {
        e->offer.on_bytes_queued(n.peer, r->value, step.host.now());
        auto reader = e->readers.find(n.peer);
        // serve already called finish when it reached the end, but reports can arrive after that,
        // so it is called again on each later one.
        if (reader != e->readers.end() && reader->second->eof) send(step, e->offer.finish(n.peer));
      } else {
        auto s = failed(files::FailureKind::Io);
        s.failure.io = ts::kind_from_errno(EPIPE);  // a broken pipe
        send(step, e->offer.fail(n.peer, s));
      }
    }
    pump(step);
  }
}

// Removing the bucket means a returning peer starts with a full burst. publish then closes the
// readers whose records no longer run.
void FilesModule::peer_left(Step& step, const std::string& peer) {
  for (auto& e : outgoing_) e->offer.on_peer_left(peer);
  buckets_.erase(peer);
  if (incoming_) apply(step, incoming_->on_peer_gone(peer));
  publish(step);
}

// Sweeping comes before pumping, so a transfer that a sweep ends gets no further frames in this
// tick.
void FilesModule::on_tick(Step& step) {
  if (incoming_) apply(step, incoming_->sweep(step.host.now()));
  for (auto& e : outgoing_) send(step, e->offer.sweep(step.host.now()));
  pump(step);
}

// The earliest of the next pump, the receiver's own deadline and the timeouts of outgoing records;
// empty when nothing is waiting.
std::optional<session::SessionTime> FilesModule::next_deadline() const {
  std::optional<std::uint64_t> best;
  auto take = [&](std::uint64_t t) { best = best ? std::min(*best, t) : t; };
  if (pump_armed_) take(next_pump_at_);
  if (incoming_)
    if (auto d = incoming_->next_deadline()) take(*d);
  for (const auto& e : outgoing_)
    for (const auto& r : e->offer.records()) {
      // An unanswered offer is timed from when it was made, a running transfer from its last
      // progress. Saturating addition keeps a huge timeout from wrapping into the past.
      if (r.state.kind == StateKind::Offered)
        take(files::saturating_add(r.offered_at, files::kOfferTimeoutNs));
      else if (r.state.running())
        take(files::saturating_add(r.last_progress, files::kStallTimeoutNs));
    }
  return best;
}

// Sends frames of one entry to one peer until the window, the bucket, the host or the file stops
// it. The window is a reference shared with the peer's other files in the same pump.
void FilesModule::serve(Step& step, Entry& entry, const std::string& peer, std::uint64_t& window,
                        std::uint64_t now) {
  // Indexing creates an empty slot. The early exits below erase it again, because on_peer_notice
  // dereferences any reader it finds.
  auto& slot = entry.readers[peer];
  if (!slot) {
    if (!entry.source) {
      entry.readers.erase(peer);
      return;
    }
    // Each peer reads at its own offset from the descriptor the offer was prepared from.
    const int fd = entry.source->file ? ::fcntl(entry.source->file->fd(), F_DUPFD_CLOEXEC, 0)
                                      : ::open(entry.source->path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only this peer's record fails; the others keep their own descriptors.
    if (fd < 0) {
      entry.readers.erase(peer);
      send(step, entry.offer.fail(peer, failed(files::FailureKind::Unreadable)));
      return;
    }
    slot = std::make_unique<Reader>(fd, entry.source->size);
  }
  Reader& reader = *slot;
  if (reader.eof && !reader.pending_frame) return;
  // Keyed by peer, so all files to one peer share one rate. A first bucket starts full, and an
  // existing one is left as it is.
  Bucket& bucket =
      buckets_.try_emplace(peer, Bucket{static_cast<unsigned __int128>(kFileBurst) * kNano, now})
          .first->second;
  auto unreadable = [&] {
    send(step, entry.offer.fail(peer, failed(files::FailureKind::Unreadable)));
  };
  std::vector<std::uint8_t> chunk(kFileChunk);
  // Room for a whole frame is required up front, whatever the length of the next one.
  while (window >= kFrameNeeds) {
    bucket.refill(now);
    if (!bucket.has_chunk()) break;
    ModuleBytes frame;
    // The held-back frame goes first, which keeps bytes and sequence numbers in order.
    if (reader.pending_frame) {
      frame = std::move(*reader.pending_frame);
      reader.pending_frame.reset();
    } else {
      if (reader.eof) break;
      const auto got = reader.read_chunk(chunk.data());
      if (!got) return unreadable();
      if (*got == 0) {
        reader.eof = true;
        send(step, entry.offer.finish(peer));
        break;
      }
      auto encoded = proto::FileChannelFrame::encode(
          entry.offer.tid(), reader.next_seq, std::span<const std::uint8_t>(chunk.data(), *got));
      if (!encoded) return unreadable();
      frame = std::move(encoded).value();
    }
    const std::uint64_t length = frame.size();
    // A returned frame was not taken: it is kept for the next call, and window, tokens and
    // next_seq stay unchanged.
    if (auto back = step.host.send_file_frame(peer, std::move(frame))) {
      reader.pending_frame = std::move(*back);
      break;
    }
    window = window > length ? window - length : 0;
    bucket.refill(now);
    // The window is charged for the whole frame but the bucket only for the payload: 1,000 file
    // bytes cost 1,000 * 10^9 tokens, header excluded.
    const unsigned __int128 cost =
        static_cast<unsigned __int128>(length - kFileFrameHeader) * kNano;
    bucket.tokens = bucket.tokens > cost ? bucket.tokens - cost : 0;
    if (reader.next_seq != UINT32_MAX) ++reader.next_seq;
  }
}

// Serves the running transfers, rearms the timer and publishes. Callers change state first and
// pump last, so the list shows the result.
void FilesModule::pump(Step& step) {
  const std::uint64_t now = step.host.now();
  // One allowance per peer, computed once and used up by its files in the order of outgoing_.
  std::map<std::string, std::uint64_t> windows;
  for (auto& entry : outgoing_) {
    // The names are copied first, because serve can change the records while they would be
    // iterated.
    std::vector<std::string> serving;
    for (const auto& r : entry->offer.records())
      if (r.state.running()) serving.push_back(r.peer);
    for (const auto& peer : serving) {
      if (!step.host.channel_open(peer, ChannelKind::File)) continue;
      auto window = windows.find(peer);
      if (window == windows.end()) {
        // Were kFilePeerWindow 100, then 70 buffered bytes would leave 30 and 120 would leave 0;
        // the comparison prevents an unsigned wrap. Without a value the peer is skipped.
        const auto buffered = step.host.file_buffered(peer);
        if (!buffered) continue;
        window =
            windows.emplace(peer, *buffered >= kFilePeerWindow ? 0 : kFilePeerWindow - *buffered)
                .first;
      }
      serve(step, *entry, peer, window->second, now);
    }
  }
  // While something runs, next_deadline includes next_pump_at_, so sending resumes even if no
  // channel notice arrives.
  pump_armed_ = std::any_of(outgoing_.begin(), outgoing_.end(),
                            [](const auto& e) { return e->any_running(); });
  next_pump_at_ = files::saturating_add(now, kFilePumpPeriod);
  publish(step);
}

// Pushes a complete list, incoming before outgoing, and cleans up on the way: idle readers,
// unneeded sources and stale parked digests go here.
void FilesModule::publish(Step& step) {
  std::vector<TransferView> list;
  if (incoming_)
    for (const auto* t : incoming_->list()) {
      TransferView v;
      v.tid = t->tid;
      v.incoming = true;
      v.sender = t->sender;
      if (t->name) v.name = t->name->name;
      v.size = t->size;
      v.bytes = t->received;
      v.state = t->state;
      if (t->finished) {
        v.saved_as = t->finished->final_path;
        v.mark_failed = t->finished->mark_error.has_value();
      }
      list.push_back(std::move(v));
    }
  for (auto& entry : outgoing_) {
    // Erasing a reader closes its descriptor and discards any pending frame.
    std::erase_if(entry->readers, [&](const auto& r) {
      const auto* record = entry->offer.record(r.first);
      return !record || !record->state.running();
    });
    // Once no record is open nobody can still need the source; the name, the sizes and skipped
    // remain available without it.
    if (!entry->any_open()) entry->source.reset();
    const auto summary = entry->offer.summary();
    TransferView v;
    v.tid = entry->offer.tid();
    v.name = entry->offer.name();
    v.size = summary.size;
    v.bytes = summary.bytes;
    v.skipped = entry->skipped;
    switch (summary.phase) {
      case files::OutgoingPhase::Offered:
        v.state = TransferState{StateKind::Offered, {}, {}, {}};
        break;
      case files::OutgoingPhase::Running:
        v.state = TransferState{StateKind::Transferring, {}, {}, {}};
        break;
      case files::OutgoingPhase::Done:
        v.state = TransferState{StateKind::Done, {}, {}, {}};
        break;
      case files::OutgoingPhase::CancelledBySender:
        v.state = TransferState{StateKind::Cancelled, {}, files::CancelBy::Sender, {}};
        break;
      case files::OutgoingPhase::Ended:
        // The first record's state stands for the whole offer; with no records the view keeps its
        // default state.
        if (!entry->offer.records().empty()) v.state = entry->offer.records().front().state;
        break;
    }
    for (const auto& r : entry->offer.records())
      v.peers.push_back(TransferPeerView{r.peer, r.state, r.queued});
    list.push_back(std::move(v));
  }
  // A parked digest is useless once its transfer is gone or closed, and keeping it would let the
  // map grow.
  std::erase_if(parked_done_, [&](const auto& item) {
    const auto* t = incoming_ ? incoming_->find(item.first.second) : nullptr;
    return !t || !t->state.open();
  });
  step.push(std::make_shared<FilesEvent>(FilesEvent::Transfers{std::move(list)}));
}

}  // namespace qev::engine
