// Node writes, the catalog check and the listing, on real store files; the
// full-text index is read with the sqlite3 program, as another application
// of the suite would read it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "helper_process.hpp"
#include "store_queries.hpp"
#include "tavro/graph/catalog.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/graph/graph_reader.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;

// Hour h of 1 March 2026 in UTC, so a test names a time by one small number: at(3) is stored as
// "2026-03-01 03:00:00.000".
Instant at(int h) {
  using namespace std::chrono;
  return Instant(sys_days(2026y / March / 1) + hours(h));
}

// Lines printed by `sqlite3 -readonly <file> <query>`.
std::vector<std::string> sqlite3_cli(const std::filesystem::path& file, const std::string& query) {
  // The shell gets the path in single quotes and the query in double quotes, so a query may hold
  // SQL strings in single quotes but no double quote or dollar sign. Error output joins the
  // result, so a failing query shows up as an unexpected line and does not pass for an empty
  // answer.
  const std::string cmd = "sqlite3 -readonly '" + file.string() + "' \"" + query + "\" 2>&1";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"popen failed"};
  char buf[512];
  // fgets hands over at most 511 characters at a time, so a longer row would arrive as several
  // entries.
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

class ProjectionTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here also keeps the test body from running, so the tests can use store_
  // without checking that it is filled.
  void SetUp() override {
    auto opened = ProjectionStore::open(container_, SuiteApp::Qev);
    ASSERT_TRUE(opened);
    store_.emplace(std::move(opened).value());
  }
  // Hits are turned into urns by rowid, so the answer is right only while a node and its index
  // entry share one rowid. The word goes into the query as it stands and has to be a plain search
  // term.
  std::vector<std::string> search(const std::string& word) {
    return sqlite3_cli(store_->path(),
                       "SELECT n.urn FROM nodes_fts f JOIN nodes n ON n.rowid = f.rowid "
                       "WHERE nodes_fts MATCH '" +
                           word + "' ORDER BY n.urn");
  }
  // Sets the state the way it is stored, as a meta row of the core store keyed by the entry's urn
  // text. Opening the core store creates its file, so a test that wants none must not call this.
  // REPLACE lets a later call change the state of the same entry.
  void set_catalog(const Urn& entry, const char* value) {
    auto core = CoreStore::open(container_);
    ASSERT_TRUE(core);
    auto conn = core->connection();
    auto s = (*conn)->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(s && s->bind(1, "catalog.state." + entry.text()) && s->bind(2, value) && s->step());
  }

  // The order of these members matters: container_ is built from tmp_, and store_ is destroyed
  // before tmp_ removes the folder its file lies in.
  test::TempDir tmp_;
  Container container_{tmp_.path()};
  std::optional<ProjectionStore> store_;
  Urn contact_ = Urn::make(SuiteApp::Qev, "contact", "anna");
};

TEST_F(ProjectionTest, AnUpsertKeepsTheRowAndTheIndexFollowsIt) {
  // A node made without extras gets "{}" as props, its title as search text, and NULL for subtitle
  // and timestamp.
  ASSERT_TRUE(store_->write_node(Node::make(contact_, "Anna Alt", at(1))));
  EXPECT_EQ(sqlite3_cli(store_->path(),
                        "SELECT rowid, propsJSON, searchText, subtitle IS NULL, timestamp IS NULL, "
                        "updatedAt FROM nodes"),
            std::vector<std::string>{"1|{}|Anna Alt|1|1|2026-03-01 01:00:00.000"});
  // The stored text is "Anna Alt", so this hit also shows that the search ignores case.
  EXPECT_EQ(search("alt"), std::vector<std::string>{"tavro:qev/contact/anna"});

  const Node second = Node::make(contact_, "Anna Neu", at(2))
                          .with_subtitle("Kollegin")
                          .with_timestamp(at(3))
                          .with_props("{\"x\":1}")
                          .with_search_text("Anna Neu Kollegin");
  ASSERT_TRUE(store_->write_node(second));
  // The rowid has to stay 1 after the second write. The index is joined by rowid, so an upsert
  // that deleted and inserted anew could leave the two apart.
  EXPECT_EQ(sqlite3_cli(store_->path(), "SELECT rowid, title, subtitle, timestamp FROM nodes"),
            std::vector<std::string>{"1|Anna Neu|Kollegin|2026-03-01 03:00:00.000"});
  // The word of the replaced title must be gone from the index, not just joined by the new ones.
  EXPECT_TRUE(search("alt").empty());
  EXPECT_EQ(search("kollegin"), std::vector<std::string>{"tavro:qev/contact/anna"});

  ASSERT_TRUE(store_->remove_node(contact_));
  ASSERT_TRUE(store_->remove_node(contact_));  // no node left: still fine
  EXPECT_TRUE(search("kollegin").empty());
  EXPECT_EQ(sqlite3_cli(store_->path(), "SELECT count(*) FROM nodes"),
            std::vector<std::string>{"0"});
}

TEST_F(ProjectionTest, ANodeReferringToADeletedEntryIsRefused) {
  const Urn project = Urn::make(SuiteApp::Tirsk, "engagement", "Proj-7");
  const Urn customer = Urn::make(SuiteApp::Core, "org", "acme");
  // Ids match whatever their case: the entry is made with Proj-7 and the props say proj-7 or
  // PROJ-7. References are found at any depth shown here, under a known key or as a full urn in a
  // list. A number is no id, and props that are not JSON refer to nothing, so both are written.
  const struct {
    const char* props;
    bool refused;
  } cases[] = {
      {R"({"engagementId":"proj-7"})", true},
      {R"({"engagementId":"PROJ-7"})", true},
      {R"({"orgId":"ACME"})", true},
      {R"({"orgId":"proj-7"})", false},  // the key must fit the entry's type
      {R"({"engagementId":"acme"})", false},
      {R"({"a":[1,{"b":["TAVRO:tirsk/engagement/proj-7"]}]})", true},
      {R"(["x",{"deep":{"orgId":"acme"}}])", true},
      {R"({"engagementId":"proj-8"})", false},
      {R"({"engagementId":7})", false},
      {"not json {", false},
  };
  set_catalog(project, "deleted");
  set_catalog(customer, "deleted");
  for (const auto& c : cases) {
    // The cases share one urn, so an accepted write just updates the contact's row and does not
    // affect the next case.
    auto written = store_->write_node(Node::make(contact_, "Anna", at(1)).with_props(c.props));
    EXPECT_EQ(!written, c.refused) << c.props;
    if (!written) {
      EXPECT_EQ(written.error().kind, GraphErrorKind::StoreUnavailable);
      EXPECT_EQ(written.error().detail,
                "Der Kunde oder das Projekt wurde suiteweit gelöscht. Bitte die Ansicht "
                "aktualisieren.");
    }
  }
  // This node needs a urn of its own: the accepted cases above have already stored the contact, so
  // only a fresh urn can show that a refused write leaves no row.
  const Node refers = Node::make(Urn::make(SuiteApp::Qev, "call", "c1"), "Anruf", at(1))
                          .with_props(R"({"engagementId":"proj-7"})");
  ASSERT_FALSE(store_->write_node(refers));
  EXPECT_EQ(sqlite3_cli(store_->path(), "SELECT count(*) FROM nodes WHERE urn LIKE '%call%'"),
            std::vector<std::string>{"0"});
  // The state is looked up again on each write, so the node refused a moment ago now goes through;
  // an archived entry may still be referred to.
  set_catalog(project, "archived");
  EXPECT_TRUE(store_->write_node(refers));
}

TEST_F(ProjectionTest, CatalogStatesAreReadExactly) {
  auto core = CoreStore::open(container_);
  ASSERT_TRUE(core);
  const Urn entry = Urn::make(SuiteApp::Core, "org", "acme");
  auto conn = core->connection();
  // An entry without a meta row counts as active. The fallback is Deleted so that a failed read
  // cannot pass for the expected answer.
  EXPECT_EQ(Catalog::state(**conn, entry).value_or(CatalogState::Deleted), CatalogState::Active);
  // The stored words are case-sensitive: "deleted" is a state, "Deleted" is not. An unknown word
  // gives an error and is not taken for active, which would let writes through on a damaged entry.
  ASSERT_TRUE((*conn)->exec(
      "INSERT INTO meta(key, value) VALUES ('catalog.state.tavro:core/org/acme', 'Deleted')"));
  auto odd = Catalog::state(**conn, entry);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "store unavailable: Ungültiger Katalogstatus.");
}

TEST_F(ProjectionTest, WithoutACoreStoreNothingIsChecked) {
  ASSERT_FALSE(std::filesystem::exists(core_db_path(container_)));
  // The props name an engagement, but with no core store file there is no state to look up, and
  // the write succeeds.
  EXPECT_TRUE(store_->write_node(
      Node::make(contact_, "Anna", at(1)).with_props(R"({"engagementId":"x"})")));
  EXPECT_FALSE(std::filesystem::exists(core_db_path(container_)));  // the check creates nothing

  { std::ofstream(core_db_path(container_)) << "kein SQLite"; }
  // A core file that exists but is no database stops the write, even for a node whose props refer
  // to nothing. Only a missing file means there is nothing to check.
  auto unreadable = store_->write_node(Node::make(contact_, "Anna", at(2)));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, GraphErrorKind::Database);
  // The time is still at(1) from the first write, so the refused one at at(2) left the row alone.
  EXPECT_EQ(sqlite3_cli(store_->path(), "SELECT updatedAt FROM nodes"),
            std::vector<std::string>{"2026-03-01 01:00:00.000"});
}

TEST_F(ProjectionTest, AWriterHoldingTheCatalogLockElsewhereTimesTheWriteOut) {
  test::HelperProcess holder({"hold-lock", (container_.path / "catalog.oslock").string()});
  // The helper runs on its own schedule, so the test must wait for this line; otherwise the write
  // could get the lock first and succeed.
  ASSERT_EQ(holder.read_line(), "held");
  // The write takes the catalog lock although this test has no core store, and gives up after the
  // 200 ms passed in. The error names the lock by its file name.
  auto written = store_->write_node(Node::make(contact_, "Anna", at(1)), 200ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, GraphErrorKind::LockTimeout);
  EXPECT_EQ(written.error().text(), "lock timeout: catalog.oslock");
  // The holder gets no chance to release anything; the lock goes with its process, and the same
  // write then succeeds.
  holder.kill();
  EXPECT_TRUE(store_->write_node(Node::make(contact_, "Anna", at(1)), 200ms));
}

TEST_F(ProjectionTest, TheReaderListsTheNewestNodesStoreByStore) {
  auto gofa = ProjectionStore::open(container_, SuiteApp::Gofa);
  ASSERT_TRUE(gofa);
  // Written out of order on purpose: q3 goes in before q2, so a listing in insertion order would
  // not match the expected q3, q2, q1.
  for (int h : {1, 3, 2}) {
    const Urn urn = Urn::make(SuiteApp::Qev, "call", "q" + std::to_string(h));
    ASSERT_TRUE(store_->write_node(Node::make(urn, "Anruf", at(h)).with_timestamp(at(h))));
  }
  ASSERT_TRUE(gofa->write_node(
      Node::make(Urn::make(SuiteApp::Gofa, "call", "g9"), "Meeting", at(9)).with_timestamp(at(9))));
  ASSERT_TRUE(store_->write_node(Node::make(contact_, "Anna", at(5))));
  {  // a row another program wrote with a urn that is none
    // Going through the connection skips the checks of write_node, which takes a Urn and so could
    // not store this text.
    auto conn = store_->connection();
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO nodes (urn, type, app, title, timestamp, updatedAt) VALUES "
        "('kaputt', 'call', 'qev', 'x', '2026-03-01 00:00:00', '2026-03-01 00:00:00')"));
  }

  auto reader = GraphReader::open(container_);
  // The stores come in a fixed order, not in the order of opening: Qev was opened first, in SetUp.
  EXPECT_EQ(reader.apps(), (std::vector<SuiteApp>{SuiteApp::Gofa, SuiteApp::Qev}));
  const auto ids = [](const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.urn.id);
    return out;
  };
  // The row "kaputt" matches the type and fits the limit of 10, yet it is left out without an
  // error, so one foreign row with a bad urn does not spoil the listing.
  auto all = reader.latest_nodes("call", std::nullopt, 10);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"g9", "q3", "q2", "q1"}));
  EXPECT_EQ(ids(reader.latest_nodes("call", SuiteApp::Qev, 2).value_or(std::vector<Node>{})),
            (std::vector<std::string>{"q3", "q2"}));
  // The limit counts for the whole list, not per store: with 3, one node from Gofa leaves room for
  // two from Qev, and q1 drops out.
  EXPECT_EQ(ids(reader.latest_nodes("call", std::nullopt, 3).value_or(std::vector<Node>{})),
            (std::vector<std::string>{"g9", "q3", "q2"}));
  // The fallback holds one node, so an error would fail this check instead of looking like the
  // expected empty list.
  EXPECT_TRUE(
      reader.latest_nodes("call", std::nullopt, 0).value_or(std::vector<Node>{Node{}}).empty());
  // A node without a timestamp is still listed, and its timestamp comes back empty rather than
  // filled from updatedAt.
  auto contacts = reader.latest_nodes("contact", SuiteApp::Qev, 5);
  ASSERT_TRUE(contacts && contacts->size() == 1);
  EXPECT_EQ((*contacts)[0].searchText, "Anna");
  EXPECT_EQ((*contacts)[0].propsJSON, "{}");
  EXPECT_EQ((*contacts)[0].updatedAt, at(5));
  EXPECT_FALSE((*contacts)[0].timestamp);

  {
    auto conn = store_->connection();
    ASSERT_TRUE(
        (*conn)->exec("UPDATE nodes SET updatedAt = 'bald' WHERE urn = 'tavro:qev/call/q3'"));
  }
  // Unlike a bad urn, a date that cannot be read fails the whole listing, and the error names the
  // column.
  auto broken = GraphReader::open(container_).latest_nodes("call", std::nullopt, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "database error: column updatedAt is not a date");
}

}  // namespace
}  // namespace tavro::graph
