#pragma once
// The receiving half of the file protocol: admits offers against the limits,
// turns answers, frames, done/cancel, departures and the clock into state
// changes, messages for the sender and events. Reads no clock, sends nothing.
//
// The library is file transfer without the engine: safe names for received files, the hashing
// staging file and its final name, these receiver transfers, sender records, offer sources read
// through a descriptor opened without following links (a plain file, or a folder archived with
// libzip from the descriptors of a walk that follows no link), and the local video switches.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qev/files/names.hpp"
#include "qev/files/part_file.hpp"
#include "qev/files/transfer_state.hpp"

namespace qev::files {

using proto::Uuid;

inline constexpr std::size_t kMaxKeptTransfers = 64;

struct ReceiverConfig {
  std::filesystem::path folder;
  std::uint64_t max_file_size = 0;
  std::uint64_t max_pending_per_peer = 2;
  std::uint64_t max_total_bytes = 1'073'741'824ULL;
  bool auto_accept = false;
  std::shared_ptr<FileMarks> marks = std::make_shared<XattrMarks>();
};

struct ReceiverTransfer {
  Uuid tid;
  std::optional<PartFile> part;
  std::string sender;
  std::optional<SanitizedName> name;
  std::optional<FinishedFile> finished;
  TransferState state;
  std::uint64_t size = 0;
  std::uint64_t offered_at = 0;
  std::uint64_t last_progress = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t received = 0;
  bool reserved = false;
};

enum class TransferEventKind : std::uint8_t { NewOffer, Changed };
struct TransferEvent {
  TransferEventKind kind;
  Uuid tid;
  bool operator==(const TransferEvent&) const = default;
};

struct ReceiverOutcome {
  std::vector<PeerMessage> messages;
  std::vector<TransferEvent> events;
};

class IncomingTransfers {
 public:
  explicit IncomingTransfers(ReceiverConfig config);

  ReceiverOutcome on_offer(const std::string& peer, const Uuid& tid, std::string_view name,
                           std::uint64_t size, std::uint64_t now);
  ReceiverOutcome accept(const Uuid& tid, std::uint64_t now);
  ReceiverOutcome decline(const Uuid& tid);
  ReceiverOutcome cancel(const Uuid& tid);
  ReceiverOutcome on_frame(const std::string& peer, const Uuid& tid, std::uint32_t seq,
                           std::span<const std::uint8_t> bytes, std::uint64_t now);
  ReceiverOutcome on_done(const std::string& peer, const Uuid& tid, const crypto::Digest& sha256);
  ReceiverOutcome on_cancel(const std::string& peer, const Uuid& tid, CancelBy by,
                            std::optional<CancelReason> reason);
  ReceiverOutcome sweep(std::uint64_t now);
  ReceiverOutcome on_peer_gone(const std::string& peer);
  std::optional<std::uint64_t> next_deadline() const;
  // Transfers in arrival order.
  std::vector<const ReceiverTransfer*> list() const;

  const ReceiverTransfer* find(const Uuid& tid) const;
  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t ignored() const { return ignored_; }

 private:
  void ignore(const char* why);
  // Ends an open transfer; a cancel reason (or a cancel without one) goes to the sender first.
  void end(ReceiverTransfer& t, TransferState to, ReceiverOutcome& out,
           std::optional<std::optional<CancelReason>> cancel = std::nullopt);
  void fail(ReceiverTransfer& t, TransferFailure f, ReceiverOutcome& out,
            std::optional<std::optional<CancelReason>> cancel);
  void prune();

  ReceiverConfig config_;
  std::deque<Uuid> order_;
  std::map<Uuid, ReceiverTransfer> transfers_;
  std::map<std::string, std::uint64_t> pending_;
  std::uint64_t reserved_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t ignored_ = 0;
};

// How a staging-file error ends a transfer.
TransferFailure failure_of(const FilesError& e);

}  // namespace qev::files
