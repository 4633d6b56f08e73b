/*
 * Writes publications into the suite's container: contacts and finished calls as nodes of Qev's
 * projection store, statuses as a separate export. SerialPublisher keeps these writes in sequence.
 * submit merges what arrives into a single waiting slot and spawns a drain if none runs, and the
 * drain takes the slot's content job by job until nothing waits. Failures come back as lines of
 * text for the report function.
 */
#include "qev/app/suite/publisher.hpp"

#include "qev/core/unicode_case.hpp"
#include "qev/forms/call_node.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/graph/graph_reader.hpp"
#include "tavro/graph/json_text.hpp"

namespace qev::app::suite {

namespace tg = tavro::graph;

namespace {

std::chrono::system_clock::time_point wall(Instant at) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(at);
}

}  // namespace

tg::Node call_node(const FinishedCall& call) {
  const forms::CallNodeProps props = forms::call_node_props(
      {call.id, call.participants, wall(call.started_at), wall(call.ended_at)});
  // With escape_slash a text such as a/b is written as a\/b.
  const std::string props_text = tg::json_text(
      forms::to_value(props), tg::JsonTextOptions{.pretty = false, .escape_slash = true});
  return tg::Node::make(tg::Urn::make(tg::SuiteApp::Qev, "call", core::lower_case_full(call.id)),
                        props.title.value_or("Qev"), call.ended_at)
      .with_timestamp(call.started_at)
      .with_props(props_text);
}

// Writes the given contacts first and then removes nodes that are not among them, so an empty list
// removes each one listed. The first error ends the work and leaves what was done before it.
tg::GraphResult<void> publish_contacts(const tg::Container& container, const ContactList& contacts,
                                       Instant now) {
  auto store = tg::ProjectionStore::open(container, tg::SuiteApp::Qev);
  if (!store) return tavro::support::err(std::move(store).error());
  std::vector<std::string> ids;
  for (const auto& [id, name] : contacts) {
    // The ids are kept in the lower-case form used in the URN, because the removal below compares
    // them with the ids of stored nodes. In another case, a contact just written would be taken
    // for a stale one.
    ids.push_back(core::lower_case_full(id));
    auto node = tg::Node::make(tg::Urn::make(tg::SuiteApp::Qev, "contact", ids.back()), name, now);
    if (auto written = store->write_node(node); !written) return written;
  }
  auto reader = tg::GraphReader::open(container);
  auto listed = reader.latest_nodes("contact", tg::SuiteApp::Qev, kContactNodeLimit);
  if (!listed) return tavro::support::err(std::move(listed).error());
  for (const tg::Node& node : listed.value()) {
    bool kept = false;
    for (const std::string& id : ids) kept = kept || id == node.urn.id;
    if (kept) continue;
    if (auto removed = store->remove_node(node.urn); !removed) return removed;
  }
  return tavro::support::Ok{};
}

// The parts do not depend on each other: a failed one adds a line and the next is still tried. An
// empty result means that no part failed.
std::vector<std::string> publish_publication(const tg::Container& container,
                                             const Publication& publication, Instant now) {
  std::vector<std::string> lines;
  if (publication.contacts)
    if (auto done = publish_contacts(container, *publication.contacts, now); !done)
      lines.push_back("contacts: " + done.error().text());
  if (publication.statuses)
    if (auto done = tg::write_contacts_export(container, *publication.statuses); !done)
      lines.push_back("status: " + done.error().text());
  if (publication.finished_call) {
    auto store = tg::ProjectionStore::open(container, tg::SuiteApp::Qev);
    if (!store) {
      lines.push_back("call: " + store.error().text());
    } else if (auto written = store->write_node(call_node(*publication.finished_call)); !written) {
      lines.push_back("call: " + written.error().text());
    }
  }
  return lines;
}

SerialPublisher::SerialPublisher(Spawn spawn, Report report, Publish publish)
    : spawn_(std::move(spawn)), report_(std::move(report)), publish_(std::move(publish)) {}

void SerialPublisher::submit(tg::Container container, Publication publication, Instant now) {
  if (publication.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // One slot holds all that waits. If contacts with call 1 and then statuses with call 2 arrive
    // before the drain gets there, a single job carries the contacts, the statuses and both calls.
    // Newer contacts or statuses replace waiting ones, but calls are appended, since each is a
    // node of its own.
    if (!waiting_) waiting_.emplace(Waiting{container, {}, {}, {}, now});
    Waiting& w = *waiting_;
    w.container = std::move(container);
    w.now = now;
    if (publication.contacts) w.contacts = std::move(publication.contacts);
    if (publication.statuses) w.statuses = std::move(publication.statuses);
    if (publication.finished_call) w.calls.push_back(std::move(*publication.finished_call));
    // running_ stays set until a drain finds the slot empty, so no second drain runs beside it.
    if (!running_) running_ = start = true;
  }
  // Spawning happens outside the lock because a spawn function that runs the job at once would
  // lock the same mutex in drain. The captured pointer keeps the publisher alive until the job
  // ends.
  if (start) spawn_([self = shared_from_this()] { self->drain(); });
}

void SerialPublisher::drain() {
  for (;;) {
    Waiting job;
    {
      std::lock_guard lock(mutex_);
      // Finding the slot empty and clearing running_ share one lock. A submit therefore comes
      // either early enough for this drain or late enough to start another.
      if (!waiting_) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      job = std::move(*waiting_);
      waiting_.reset();
    }
    // A publication holds one call at most. With three calls waiting, the first goes along with
    // contacts and statuses and the other two follow in publications of their own.
    Publication first{std::move(job.contacts), std::move(job.statuses), std::nullopt};
    if (!job.calls.empty()) {
      first.finished_call = std::move(job.calls.front());
      job.calls.pop_front();
    }
    std::vector<std::string> lines;
    try {
      lines = publish_(job.container, first, job.now);
      for (FinishedCall& call : job.calls) {
        auto more = publish_(job.container,
                             Publication{std::nullopt, std::nullopt, std::move(call)}, job.now);
        lines.insert(lines.end(), more.begin(), more.end());
      }
    } catch (const std::exception& e) {
      // The drain must go on: a job that throws is reported like a failed one.
      lines.push_back(std::string("publication: ") + e.what());
    }
    for (const std::string& line : lines) report_(line);
  }
}

// Returns at once when nothing is under way. The publish and report functions must not call it, as
// they run inside the drain it waits for.
void SerialPublisher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_ && !waiting_; });
}

}  // namespace qev::app::suite
