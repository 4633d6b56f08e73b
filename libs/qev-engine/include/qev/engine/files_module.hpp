#pragma once
// File transfer inside a session: outgoing offers with one sender record per
// peer, incoming transfers staged under the receive folder, and the pump that
// moves accepted files over each peer's File channel within a 1 MiB window
// and a per-peer token bucket. Runs on the session task only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qev/crypto/hash.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/modules.hpp"
#include "qev/files/incoming.hpp"
#include "qev/files/offer_source.hpp"
#include "qev/files/outgoing.hpp"

namespace qev::engine {

inline constexpr std::uint64_t kFileChunk = 16'384;
inline constexpr std::uint64_t kFileFrameHeader = 21;
inline constexpr std::uint64_t kFilePeerWindow = 1'048'576;
inline constexpr std::uint64_t kFileRate = 8'388'608;         // bytes a second per peer
inline constexpr std::uint64_t kFileBurst = 1'048'576;        // bytes
inline constexpr std::uint64_t kFilePumpPeriod = 10'000'000;  // ns while sending
inline constexpr std::size_t kOutgoingLimit = 64;

namespace files_cmd {
// What `prepare_offer_files` made.
struct Offer {
  std::shared_ptr<const files::OfferSource> source;
  crypto::Digest digest{};
  std::uint64_t max_bytes = 0;
};
struct Accept {
  proto::Uuid tid;
};
struct Decline {
  proto::Uuid tid;
};
struct Cancel {
  proto::Uuid tid;
};
}  // namespace files_cmd

// The body of `cmd::Files`.
struct FilesRequest final : ModuleRecord {
  using Value =
      std::variant<files_cmd::Offer, files_cmd::Accept, files_cmd::Decline, files_cmd::Cancel>;
  explicit FilesRequest(Value v) : value(std::move(v)) {}
  Value value;
};
FilesCommand files_command(FilesRequest::Value value);

// Blocking (hashes the source, may pack a folder): run it away from the session.
tavro::support::Result<files_cmd::Offer, files::FilesError> prepare_offer_files(
    const std::filesystem::path& path, const std::filesystem::path& temp_dir,
    std::uint64_t max_bytes, std::function<bool(const std::filesystem::path&)> skip = {});
// The same from a descriptor opened and checked before (`path` names it).
tavro::support::Result<files_cmd::Offer, files::FilesError> prepare_offer_files(
    std::shared_ptr<const files::OpenedFile> opened, const std::filesystem::path& path,
    const std::filesystem::path& temp_dir, std::uint64_t max_bytes,
    std::function<bool(const std::filesystem::path&)> skip = {});

struct TransferPeerView {
  std::string peer;
  files::TransferState state;
  std::uint64_t bytes = 0;  // handed over to that peer
  bool operator==(const TransferPeerView&) const = default;
};

// One line of the transfer list.
struct TransferView {
  proto::Uuid tid;
  bool incoming = false;
  std::string sender;  // incoming only
  std::string name;    // the safe name for incoming transfers
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  files::TransferState state;
  std::vector<TransferPeerView> peers;            // outgoing only
  std::optional<std::filesystem::path> saved_as;  // a finished incoming file
  bool mark_failed = false;   // stored, but it could not be marked as downloaded
  std::uint64_t skipped = 0;  // entries of a sent folder that were left out
};

// What the files module reports, carried by `ev::Files`.
struct FilesEvent final : ModuleRecord {
  struct OfferWaiting {
    std::string peer;
    proto::Uuid tid;
  };
  struct Transfers {
    std::vector<TransferView> list;
  };
  // "busy", "cannot-offer" or "unavailable".
  struct Notice {
    std::string text;
  };
  using Value = std::variant<OfferWaiting, Transfers, Notice>;
  explicit FilesEvent(Value v) : value(std::move(v)) {}
  Value value;
};

// How this session receives files; without one every offer is declined.
struct FilesReceive {
  files::ReceiverConfig config;
  std::uint64_t auto_accept_bytes = 0;  // 0: always ask
};
// The receive configuration the application derives from its file settings:
// nothing without a receive folder.
std::optional<FilesReceive> files_receive(const core::FileSettings& settings);

class FilesModule final : public FilesModuleSlot {
 public:
  explicit FilesModule(std::optional<FilesReceive> receive, ChatIdSource ids = system_chat_ids());
  ~FilesModule() override;

  void on_peer_notice(Step& step, const PeerNotice& notice) override;
  void on_command(Step& step, const FilesCommand& command) override;
  void on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) override;
  void on_tick(Step& step) override;
  void on_channel_data(Step& step, const std::string& sender, ModuleBytes frame) override;
  std::optional<session::SessionTime> next_deadline() const override;

  std::size_t outgoing_count() const { return outgoing_.size(); }
  std::size_t parked_count() const { return parked_done_.size(); }
  bool has_bucket(const std::string& peer) const { return buckets_.count(peer) != 0; }
  const files::IncomingTransfers* incoming() const { return incoming_ ? &*incoming_ : nullptr; }

 private:
  struct Reader;
  struct Entry;
  struct Bucket {
    unsigned __int128 tokens = 0;  // nano-bytes
    std::uint64_t last_refill = 0;
    void refill(std::uint64_t now);
    bool has_chunk() const;
  };

  void pump(Step& step);
  void publish(Step& step);
  void send(Step& step, const std::vector<files::PeerMessage>& messages);
  void send(Step& step, const std::optional<files::PeerMessage>& message);
  void apply(Step& step, files::ReceiverOutcome outcome);
  void offer(Step& step, const files_cmd::Offer& o);
  void peer_left(Step& step, const std::string& peer);
  // Serves one peer of one entry; `window` is that peer's for this run.
  void serve(Step& step, Entry& entry, const std::string& peer, std::uint64_t& window,
             std::uint64_t now);
  Entry* entry_of(const proto::Uuid& tid);

  ChatIdSource ids_;
  bool pump_armed_ = false;
  std::uint64_t next_pump_at_ = 0;
  std::vector<std::unique_ptr<Entry>> outgoing_;
  std::optional<files::IncomingTransfers> incoming_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::pair<std::string, proto::Uuid>, crypto::Digest> parked_done_;
  std::uint64_t auto_accept_bytes_ = 0;
};

// The module's report as a session event.
SessionEvent wrap_files_event(ModulePayload event);

}  // namespace qev::engine
