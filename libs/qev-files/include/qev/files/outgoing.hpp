/*
 * Follows one offered file across its receivers. `create` checks the offer and hands back the
 * object together with the first messages. Later calls feed in what a peer answered, how many
 * bytes were queued for it, or the current time, and what has to be told to peers comes back as
 * `PeerMessage` values for the caller to deliver. The constructor is private, so outside code
 * starts a new offer through `create`.
 */
#pragma once
// The sending half of the file protocol: one record per receiving peer of an
// offered file. Pure: reads no clock, opens no file, sends nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qev/crypto/hash.hpp"
#include "qev/files/transfer_state.hpp"
#include "tavro/support/result.hpp"

namespace qev::files {

// The state starts as `Offered`, the default of `TransferState`; counters and times are zero until
// they are set.
struct SenderRecord {
  std::string peer;
  TransferState state;
  std::uint64_t queued = 0;
  std::uint64_t offered_at = 0;
  std::uint64_t last_progress = 0;
};

struct Recipient {
  std::string peer;
  std::uint64_t max_size = 0;
};

enum class OfferError : std::uint8_t { Empty, TooLarge, NoRecipients };
std::string text(OfferError e);

// The values are written out, so reordering the names does not change the numbers.
enum class OutgoingPhase : std::uint8_t { Offered = 0, Running = 1, Done = 2, Ended = 3, CancelledBySender = 4 };

struct OutgoingSummary {
  std::uint64_t records = 0, offered = 0, running = 0, done = 0, declined = 0, cancelled = 0,
                expired = 0, failed = 0, left = 0;
  std::uint64_t bytes = 0;
  std::uint64_t size = 0;
  // A summary that nobody filled in reads as ended, not as a live offer.
  OutgoingPhase phase = OutgoingPhase::Ended;
  // Compares member by member, so a field added later takes part by itself.
  bool operator==(const OutgoingSummary&) const = default;
};

class OutgoingFile {
 public:
  static tavro::support::Result<std::pair<OutgoingFile, std::vector<PeerMessage>>, OfferError> create(
      const proto::Uuid& tid, std::string name, std::uint64_t size, const crypto::Digest& sha256,
      const std::vector<Recipient>& recipients, std::uint64_t local_max, std::uint64_t now);

  bool on_accept(const std::string& peer, std::uint64_t now);
  bool on_decline(const std::string& peer, DeclineReason reason);
  bool on_cancel(const std::string& peer, CancelBy by, std::optional<CancelReason> reason);
  bool on_peer_left(const std::string& peer);
  bool on_bytes_queued(const std::string& peer, std::uint64_t count, std::uint64_t now);
  // An empty optional means there is no message to deliver.
  std::optional<PeerMessage> finish(const std::string& peer);
  std::optional<PeerMessage> fail(const std::string& peer, TransferState state);
  std::vector<PeerMessage> sweep(std::uint64_t now);
  std::vector<PeerMessage> cancel_all();
  OutgoingSummary summary() const;

  const std::vector<SenderRecord>& records() const { return records_; }
  const SenderRecord* record(const std::string& peer) const;
  const proto::Uuid& tid() const { return tid_; }
  const std::string& name() const { return name_; }
  std::uint64_t ignored() const { return ignored_; }

 private:
  OutgoingFile() = default;
  SenderRecord* find(const std::string& peer);
  void ignore(const char* why);
  PeerMessage cancel_to(const std::string& peer, std::optional<CancelReason> reason) const;

  std::string name_;
  std::vector<SenderRecord> records_;
  proto::Uuid tid_;
  std::uint64_t size_ = 0;
  crypto::Digest sha256_{};
  std::uint64_t ignored_ = 0;
};

}  // namespace qev::files
