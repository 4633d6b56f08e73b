#pragma once
// What Qev tells the suite: its contacts as nodes of its projection store,
// their presence in "qev-contacts.json", and one node per finished call. The
// publisher runs the jobs one after another on a pool thread and folds jobs
// that wait into one, so an older job never finishes after a newer one.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavro/graph/contacts_export.hpp"
#include "tavro/graph/container.hpp"
#include "tavro/graph/error.hpp"
#include "tavro/graph/node.hpp"

namespace qev::app::suite {

using tavro::graph::Instant;
using ContactList = std::vector<std::pair<std::string, std::string>>;  // (id, display name)

inline constexpr std::uint32_t kContactNodeLimit = 10000;

struct FinishedCall {
  std::string id;  // random version-4 UUID, lower-case hyphenated
  std::vector<std::string> participants;
  Instant started_at;
  Instant ended_at;
  bool operator==(const FinishedCall&) const = default;
};

struct Publication {
  std::optional<ContactList> contacts;
  std::optional<tavro::graph::ContactStatusMap> statuses;
  std::optional<FinishedCall> finished_call;
  bool empty() const { return !contacts && !statuses && !finished_call; }
};

// Every present member; one text per failed member ("contacts: ", "status: ",
// "call: " and the error's text), in that order. Blocking.
std::vector<std::string> publish_publication(const tavro::graph::Container& container,
                                             const Publication& publication, Instant now);
// Writes the contact nodes, then removes Qev's contact nodes of ids not in the list.
tavro::graph::GraphResult<void> publish_contacts(const tavro::graph::Container& container,
                                                 const ContactList& contacts, Instant now);
tavro::graph::Node call_node(const FinishedCall& call);

// One publication job at a time. A job submitted while another runs waits;
// waiting jobs merge: the newest contact list and status map win, every
// finished call is kept, in order.
class SerialPublisher : public std::enable_shared_from_this<SerialPublisher> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using Publish = std::function<std::vector<std::string>(const tavro::graph::Container&,
                                                         const Publication&, Instant)>;
  using Report = std::function<void(const std::string& line)>;

  // Made shared: a running drain keeps it. `spawn` starts the drain on a
  // pool thread; `report` gets every error line.
  SerialPublisher(Spawn spawn, Report report, Publish publish = publish_publication);
  SerialPublisher(const SerialPublisher&) = delete;
  SerialPublisher& operator=(const SerialPublisher&) = delete;

  void submit(tavro::graph::Container container, Publication publication, Instant now);
  // Blocks until no job runs or waits.
  void wait_idle();

 private:
  struct Waiting {
    tavro::graph::Container container;
    std::optional<ContactList> contacts;
    std::optional<tavro::graph::ContactStatusMap> statuses;
    std::deque<FinishedCall> calls;
    Instant now;
  };
  void drain();

  Spawn spawn_;
  Report report_;
  Publish publish_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<Waiting> waiting_;
  bool running_ = false;
};

}  // namespace qev::app::suite
