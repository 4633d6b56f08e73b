// The chat and file commands of a running call against a call service whose
// session is a queue: chat trimming and limits, the drop allowlist, send
// vetting over a fixture home, transfer answers, the transfer list and the
// lookup of received files in temporary folders.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/chat_commands.hpp"
#include "qev/app/calls/file_picker.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/calls/transfer_list.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/engine/chat_module.hpp"

namespace qev::app::calls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Repeats the bytes of the text, so a size in the tables is n times the byte length: 2,049 times
// "ä" makes 4,098 bytes. With n of zero the result is empty.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The bodies of the session's queued commands of one kind.
template <class Body, class Cmd>
std::vector<std::shared_ptr<const Body>> bodies(test::Fixture& f) {
  // Reading empties the queue. Commands of another kind are popped and dropped, so asking for chat
  // commands first loses the file commands waiting beside them, and a second call sees only what
  // was sent since the first.
  std::vector<std::shared_ptr<const Body>> out;
  // try_pop gives nothing on an empty queue and so ends the loop without waiting. The tests
  // therefore read only after run() has returned from the command.
  while (auto c = f.session.try_pop())
    if (auto* cmd = std::get_if<Cmd>(&*c))
      out.push_back(std::dynamic_pointer_cast<const Body>(cmd->command.body));
  return out;
}

auto chat_sent(test::Fixture& f) {
  return bodies<engine::ChatRequest, engine::cmd::Chat>(f);
}
auto files_sent(test::Fixture& f) {
  return bodies<engine::FilesRequest, engine::cmd::Files>(f);
}

// The limit of 4,096 counts bytes and applies after trimming: the row with a space on both sides
// of 4,096 letters is 4,098 bytes long and still goes out, while 4,097 letters are refused. White
// space inside the Unicode set is trimmed at both ends, and a text of nothing else counts as
// empty.
TEST(InCallChat, TrimsUnicodeWhiteSpaceAndCountsBytes) {
  struct Case {
    std::string text;
    std::optional<std::string> sent;  // nothing: refused with `error`
    std::string_view error;
  };
  const std::string a4096 = repeat("a", 4096);
  const std::vector<Case> cases = {
      {"", std::nullopt, kChatEmpty},
      {"   ", std::nullopt, kChatEmpty},
      {"\u00A0\u00A0\u3000\t\n", std::nullopt, kChatEmpty},
      {"x", "x", {}},
      {"  Hallo  ", "Hallo", {}},
      {"\u0085Hallo\u2029", "Hallo", {}},
      {"\u200B", "\u200B", {}},  // a format character, not White_Space
      {" " + a4096 + " ", a4096, {}},
      {repeat("a", 4097), std::nullopt, kChatTooLong},
      {repeat("ä", 2049), std::nullopt, kChatTooLong},  // 4,098 bytes, 2,049 characters
      {"\xFF", "\xFF", {}},                             // a stray byte is no space
  };
  test::Fixture f;
  auto clock = std::make_shared<engine::VirtualClock>();
  // The virtual clock replaces the service's clock before the first send, so the rate is measured
  // in time that the test moves itself.
  f.calls->deps().clock = clock;
  f.start_call();
  for (const auto& c : cases) {
    clock->advance(1s);  // each text in a second of its own, within the rate
    auto out = f.run(send_chat(f.app, c.text));
    // The queue is emptied in every round, refused or not, so the size checks below speak of this
    // text alone.
    auto sent = chat_sent(f);
    if (c.sent) {
      ASSERT_TRUE(out) << c.text.size();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::get<engine::chat::Send>(sent[0]->value).text, *c.sent);
    } else {
      ASSERT_FALSE(out) << c.text.size();
      EXPECT_EQ(out.error(), c.error);
      // A refusal has to show in the queue as well as in the error: nothing may have reached the
      // session.
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The others' chats take five texts a second from one sender: the sixth is
// refused to the sender, not sent to be dropped there.
TEST(InCallChat, TextsPastTheRateTheOthersTakeAreRefused) {
  test::Fixture f;
  auto clock = std::make_shared<engine::VirtualClock>();
  f.calls->deps().clock = clock;
  f.start_call();
  // The clock stands still here, so all five texts fall on the same instant and use up the whole
  // rate.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.run(send_chat(f.app, "Nummer " + std::to_string(i))));
  EXPECT_EQ(f.run(send_chat(f.app, "eine zu viel")).error(), kChatTooFast);
  // This also empties the queue, so that the last check finds only the text sent after the wait.
  EXPECT_EQ(chat_sent(f).size(), 5u);
  clock->advance(999ms);
  // At 999 ms the five texts still count, and at 1,000 ms they no longer do. The two refused
  // attempts are not counted themselves, or the text after the last millisecond would have to wait
  // too.
  EXPECT_EQ(f.run(send_chat(f.app, "noch zu früh")).error(), kChatTooFast);
  clock->advance(1ms);
  ASSERT_TRUE(f.run(send_chat(f.app, "wieder")));
  const auto sent = chat_sent(f);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<engine::chat::Send>(sent[0]->value).text, "wieder");
}

// Three states give different answers: without a registered service kNotReady, with a service but
// no call kNoCall, and with a call the commands arrive in the order they were given.
TEST(InCallChat, OpenAndReadReachTheSessionInOrderAndNeedACall) {
  // Passing false leaves the call service unregistered, while the application handle itself works.
  test::Fixture unmanaged(false);
  EXPECT_EQ(unmanaged.run(mark_read(unmanaged.app)).error(), kNotReady);
  test::Fixture f;
  EXPECT_EQ(f.run(set_chat_open(f.app, true)).error(), kNoCall);
  EXPECT_EQ(f.run(send_chat(f.app, "  ")).error(), kChatEmpty) << "the text is tested first";
  EXPECT_EQ(f.run(send_chat(f.app, "hi")).error(), kNoCall);
  f.start_call();
  ASSERT_TRUE(f.run(set_chat_open(f.app, true)));
  ASSERT_TRUE(f.run(mark_read(f.app)));
  auto sent = chat_sent(f);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::get<engine::chat::SetOpen>(sent[0]->value).open);
  EXPECT_TRUE(std::holds_alternative<engine::chat::MarkRead>(sent[1]->value));
}

// The list holds at most 64 paths, each for less than 120 seconds. A check passes only if all its
// paths are listed and fresh, and passing uses them up.
TEST(DropAllowlist, KeepsSixtyFourFreshPathsAndAllowsEachSendOnce) {
  DropAllowlist list;
  const MonotonicInstant t0{};
  std::vector<std::string> seventy;
  // The paths run from f0 to f69. The first 64, f0 to f63, fill the list, so f64 is the first one
  // left out.
  for (int i = 0; i < 70; ++i) seventy.push_back("/d/f" + std::to_string(i));
  list.allow(seventy, t0);
  EXPECT_EQ(list.size(), 64u);
  EXPECT_FALSE(list.check({"/d/f64"}, t0)) << "the last six are not recorded";
  // Full: a listed path is renewed, an unlisted one stops the rest of the drop.
  list.allow({"/d/f0", "/new", "/d/f1"}, t0 + 100s);
  // At 100 s the 64 entries are still fresh, so there is no room for the new path. The drop is
  // worked through in order: f0 is renewed, "/new" stops it, and f1 behind it keeps its first
  // time.
  EXPECT_FALSE(list.check({"/new"}, t0 + 100s));
  // At 121 s the renewed f0 is 21 s old and passes, while f1 is 121 s old and has run out.
  EXPECT_TRUE(list.check({"/d/f0"}, t0 + 121s)) << "renewed at 100 s";
  EXPECT_FALSE(list.check({"/d/f1"}, t0 + 121s)) << "not renewed after the stop";

  DropAllowlist fresh;
  fresh.allow({"/home/u/a.txt", "/home/u/b.txt"}, t0);
  // An age of exactly 120 s is already too old, while 119.9 s passes below. The refusal leaves the
  // entry in the list, since the same path is accepted later with an earlier time.
  EXPECT_FALSE(fresh.check({"/home/u/a.txt"}, t0 + 120s));
  // One unlisted path refuses the whole selection, and a.txt is not used up by it.
  EXPECT_FALSE(fresh.check({"/home/u/a.txt", "/never"}, t0 + 1s)) << "all or nothing";
  EXPECT_FALSE(fresh.check({"/home/u/A.txt"}, t0 + 1s)) << "case matters";
  // Both spellings reduce to /home/u/a.txt: backslashes become slashes, and "." parts, doubled
  // slashes and a trailing slash fall away. Naming the path twice in one check needs only one
  // entry.
  EXPECT_TRUE(fresh.check({"\\home\\u\\.\\a.txt", "//home/u/a.txt/"},
                          t0 + std::chrono::milliseconds(119'900)))
      << "separators, '.' and a path named twice";
  // At 2 s the entry would still be fresh, so this refusal can only come from its having been
  // used.
  EXPECT_FALSE(fresh.check({"/home/u/a.txt"}, t0 + 2s)) << "consumed once";
  EXPECT_TRUE(fresh.check({"/home/u/b.txt"}, t0 + 2s)) << "the refused check consumed nothing";
}

// The fixture is built without the call service, because otherwise the list would already be
// managed before the module gets its turn.
TEST(DropAllowlist, TheFilePicksModuleTakesOnlyDropsOntoAnyWindow) {
  test::Fixture f(false);
  const MonotonicInstant t0{};
  const std::vector<std::string> paths = {"/data/a.txt", "/data/b.txt"};
  // Before the module registers there is no list, and a drop is lost quietly.
  file_picks_on_window_event(f.app, {"panel", surface::WindowEventKind::FilesDropped, paths}, t0);
  auto module = make_file_picks_module();
  EXPECT_EQ(module->name(), "file_picks");
  // From here on the application handle holds the list, and drops have somewhere to go.
  module->register_state(f.app);
  auto list = f.app.managed().get<DropAllowlist>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 0u);
  // These events carry the same paths as the drop below, so the kind of the event alone decides
  // whether they are recorded.
  for (auto kind : {surface::WindowEventKind::Focused, surface::WindowEventKind::Moved,
                    surface::WindowEventKind::CloseRequested})
    file_picks_on_window_event(f.app, {"pill", kind, paths}, t0);
  EXPECT_EQ(list->size(), 0u) << "only a drop counts";
  file_picks_on_window_event(f.app, {"settings", surface::WindowEventKind::FilesDropped, paths},
                             t0);
  EXPECT_TRUE(list->check(paths, t0 + 1s)) << "any window counts";
  // A second registration must keep the same object. A new one would lose the recorded drops and
  // leave earlier holders of the pointer with a list that nobody fills.
  module->register_state(f.app);
  EXPECT_EQ(f.app.managed().get<DropAllowlist>(), list) << "registered once";
}

// These checks look only at the list of paths and not at the disk: one to sixteen entries, each
// absolute and without a NUL byte.
TEST(SendPaths, CountAndShapeAreCheckedFirst) {
  // Sixteen is the largest count allowed. The same path sixteen times passes, so repeats count
  // towards the limit but are not refused here.
  const std::vector<std::string> sixteen(16, "/a");
  EXPECT_TRUE(static_cast<bool>(validate_send_paths(sixteen)));
  EXPECT_EQ(validate_send_paths({}).error(), kSendCountText);
  EXPECT_EQ(validate_send_paths(std::vector<std::string>(17, "/a")).error(), kSendCountText);
  // One relative path refuses the whole list, even behind a good one.
  EXPECT_EQ(validate_send_paths({"/a", "rel/b"}).error(), kSendPathText);
  // The explicit length of 4 keeps the NUL and the "b" in the string. Built from the bare literal,
  // it would end at "/a" and be accepted.
  EXPECT_EQ(validate_send_paths({std::string("/a\0b", 4)}).error(), kSendPathText);
}

// An id is parsed before it goes to the session, so the session sees one canonical form whatever
// spelling came in.
TEST(TransferAnswers, EveryUuidFormReachesTheSessionAndBadIdsNothing) {
  test::Fixture f;
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // The id is valid here, so the missing call is the only reason left for the refusal.
  EXPECT_EQ(f.run(answer_transfer(f.app, id, TransferAnswer::Cancel)).error(), kNoCall);
  f.start_call();
  EXPECT_EQ(f.run(answer_transfer(f.app, "abc", TransferAnswer::Accept)).error(), kBadTransferId);
  EXPECT_TRUE(f.commands().empty());
  // The four spellings are the usual one, upper case without hyphens, in braces, and with the
  // "urn:uuid:" prefix.
  for (const std::string& form :
       {id, std::string("0F1E2D3C4B5A49788695A4B3C2D1E0F9"), "{" + id + "}", "urn:uuid:" + id}) {
    ASSERT_TRUE(f.run(answer_transfer(f.app, form, TransferAnswer::Decline))) << form;
    auto sent = files_sent(f);
    ASSERT_EQ(sent.size(), 1u);
    // to_string gives lower case with hyphens, so each spelling has to come back as the first one.
    EXPECT_EQ(std::get<engine::files_cmd::Decline>(sent[0]->value).tid.to_string(), id);
  }
}

// A temporary home with credentials, a browser profile, a project and files.
struct Home {
  // The home is a folder below the temporary root and not the root itself, so tests can put
  // staging, received and outside files next to it. The names and sizes made here are what the
  // refusal tables rely on.
  Home() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qev-home-XXXXXX";
    root = fs::path(::mkdtemp(tmpl));
    home = root / "home";
    for (auto d : {".ssh", ".gnupg", ".mozilla/firefox/p.default", "project/.git", "data"})
      fs::create_directories(home / d);
    write(home / ".ssh/id_test", "secret");
    write(home / "project/main.cpp", "int main() {}");
    write(home / "project/.git/config", "[core]");
    // A credential folder deep inside an ordinary project, so that leaving out hidden entries is
    // tested below the top level too.
    fs::create_directories(home / "project/deploy/.ssh");
    write(home / "project/deploy/.ssh/id_deploy", "secret");
    write(home / "project/deploy/run.sh", "echo");
    write(home / "data/a.txt", "hello");
    write(home / "data/b.txt", "world");
    write(home / "data/empty.txt", "");
    // One byte more than the per-file limit of 4,096 set in FilesFixture. Changing one of the two
    // numbers means changing the other.
    write(home / "data/big.bin", std::string(4097, 'x'));
    // The target is a file that may be sent, so a refusal of this path can only be due to the
    // link.
    fs::create_symlink(home / "data/a.txt", home / "data/link.txt");
  }
  // Everything the tests create lies below the root. A Home is declared before its FilesFixture
  // and so is destroyed after it, when the fixture no longer needs the folders.
  ~Home() { fs::remove_all(root); }
  // The stream is a temporary that closes at the end of the statement, so the content is written
  // out before the next step looks at the file.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  fs::path root, home;
};

struct FilesFixture : test::Fixture {
  // HOME points into the temporary home through the map environment, so the rules about the home
  // folder apply to it and not to the home of whoever runs the tests.
  explicit FilesFixture(const Home& h, std::string no_real_devices = "1")
      : test::Fixture(true, 1,
                      {{"QEV_NO_REAL_DEVICES", no_real_devices}, {"HOME", h.home.string()}}) {
    allowlist = app.managed().get<DropAllowlist>();
    start_call();
    // A call's files need this context besides the running engine. The call folder also tells one
    // call from the next, as the tests of a replaced call show.
    CallFileContext c;
    c.call_folder = h.root / "received/call-1";
    c.staging_folder = h.root / "staging";
    c.per_file_limit = 4096;
    calls->state().files = c;
  }
  // Dropped onto a window, as the shell reports it, then sent.
  Outcome send(std::vector<std::string> paths) {
    // send_files takes no time argument, so the drop is stamped with the real monotonic clock and
    // not with a made-up instant. The event gets a copy of the paths, which leaves the original to
    // be moved into the send.
    file_picks_on_window_event(app, {"pill", surface::WindowEventKind::FilesDropped, paths},
                               session::MonotonicClock::now());
    return run(send_files(app, std::move(paths)));
  }
  std::shared_ptr<DropAllowlist> allowlist;
};

// Each case is dropped first, so the refusal comes from looking at the files and not from the
// allowlist.
TEST(SendFiles, RefusalsOverAFixtureHome) {
  Home h;
  FilesFixture f(h);
  const auto p = [&](const char* rel) { return (h.home / rel).string(); };
  const std::string_view link = "Verknüpfungen (symbolische Links) werden nicht gesendet.";
  const std::string_view sensitive =
      "Dieser Ort enthält Zugangsdaten oder versteckte Dateien und wird nicht gesendet.";
  // The home folder and its ancestors are refused as a whole because sending them would take the
  // credential folders along. The last row pairs a good file with one that is too big, and the
  // good one must not go out alone.
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> cases = {
      {{p("data/missing.txt")}, "Die Datei wurde nicht gefunden."},
      {{p("data/link.txt")}, link},
      {{p(".ssh/id_test")}, sensitive},
      {{p(".gnupg")}, sensitive},
      {{p(".mozilla/firefox/p.default")}, sensitive},
      {{p("project/.git")}, sensitive},
      {{h.home.string()}, sensitive},  // the home folder itself
      {{h.root.string()}, sensitive},  // and its ancestors
      {{"/"}, sensitive},
      {{p("data/empty.txt")}, "Die Auswahl enthält keine lesbare, nicht leere Datei."},
      {{p("data/big.bin")}, "Die Datei oder der Ordner überschreitet die Größenbegrenzung."},
      {{p("data/a.txt"), p("data/big.bin")},
       "Die Datei oder der Ordner überschreitet die Größenbegrenzung."},  // all or nothing
  };
  for (const auto& [paths, text] : cases) {
    auto out = f.send(paths);
    ASSERT_FALSE(out) << paths[0];
    EXPECT_EQ(out.error(), text) << paths[0];
  }
  EXPECT_TRUE(f.commands().empty()) << "no refused send offers anything";
  // The staging folder may never have been created, so missing and empty both count as nothing
  // left.
  EXPECT_TRUE(!fs::exists(h.root / "staging") || fs::is_empty(h.root / "staging"))
      << "nothing left behind";

  // a.txt was dropped together with big.bin in the last case above. That send was refused for its
  // size after the allowlist had let it through, so the drop is used up.
  EXPECT_EQ(f.run(send_files(f.app, {p("data/a.txt")})).error(), kNotDroppedText);
  // The shape of the path is tested before the drops are looked up, hence the other text.
  EXPECT_EQ(f.run(send_files(f.app, {"data/a.txt"})).error(), kSendPathText);
}

TEST(SendFiles, DroppedFilesAreOfferedInOrderOnceAndOnlyToTheSameCall) {
  Home h;
  FilesFixture f(h);
  // b.txt comes before a.txt on purpose: offers that were sorted by name would fail the order
  // checks below.
  const std::vector<std::string> paths = {(h.home / "data/b.txt").string(),
                                          (h.home / "data/a.txt").string()};
  ASSERT_TRUE(f.send(paths));
  auto sent = files_sent(f);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<engine::files_cmd::Offer>(sent[0]->value).source->display_name, "b.txt");
  EXPECT_EQ(std::get<engine::files_cmd::Offer>(sent[1]->value).source->display_name, "a.txt");
  EXPECT_EQ(f.run(send_files(f.app, paths)).error(), kNotDroppedText) << "each drop sends once";

  // A project folder in the home: its hidden and credential entries stay out.
  const std::vector<std::string> project = {(h.home / "project").string()};
  // A folder is sent as one offer, packed into an archive in the staging folder.
  auto sent_project = f.send(project);
  ASSERT_TRUE(sent_project) << sent_project.error();
  sent = files_sent(f);
  ASSERT_EQ(sent.size(), 1u);
  // The reference points into the command that sent[0] keeps alive, so sent must not be filled
  // again while source is in use.
  const auto& source = *std::get<engine::files_cmd::Offer>(sent[0]->value).source;
  EXPECT_EQ(source.display_name, "project.zip");
  // A skipped folder counts once, whatever it holds: .git with its config and deploy/.ssh with its
  // key make 2, not 4.
  EXPECT_EQ(source.skipped, 2u) << ".git and deploy/.ssh";
  std::ifstream in(source.path, std::ios::binary);
  // A zip archive stores entry names uncompressed, so searching the raw bytes is enough to tell
  // which entries are in it.
  const std::string archive((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(archive.find("project/main.cpp"), std::string::npos);
  EXPECT_NE(archive.find("project/deploy/run.sh"), std::string::npos);
  EXPECT_EQ(archive.find(".git"), std::string::npos);
  EXPECT_EQ(archive.find(".ssh"), std::string::npos);
  EXPECT_EQ(archive.find("id_deploy"), std::string::npos);

  // The call is replaced while the files are prepared: nothing reaches either call.
  const fs::path first = f.calls->state().files->call_folder;
  // Preparing does not consult the allowlist: the drop of paths[0] was used up above, and it still
  // works here. The coroutine reads its captures from the lambda object, which lives until the end
  // of this statement; run() waits for the result within it, so the captures stay valid.
  auto offers = f.run([&]() -> boost::asio::awaitable<std::vector<engine::files_cmd::Offer>> {
    auto out = co_await prepare_files_to_send(f.app, {paths[0]}, {h.root / "staging", 4096});
    // A failed preparation turns into an empty list, which the size check after it catches.
    co_return out ? std::move(out).value() : std::vector<engine::files_cmd::Offer>{};
  }());
  ASSERT_EQ(offers.size(), 1u);
  // Only the folder changes, and that is enough for the prepared offers to count as belonging to
  // another call.
  f.calls->state().files->call_folder = h.root / "received/call-2";
  EXPECT_EQ(f.run(offer_prepared(f.app, first, std::move(offers))).error(), kCallSwitchedText);
  f.calls->state().files.reset();
  // With no file context left the answer is the same, and it comes even for an empty list of
  // offers, so the call is compared before the offers are looked at.
  EXPECT_EQ(f.run(offer_prepared(f.app, first, {})).error(), kCallSwitchedText);
  EXPECT_TRUE(f.commands().empty());
}

// A dialog that answers what the test set and records what it was asked.
struct FakePicker final : FilePicker {
  // Empty stands for a dialog that ended without any answer, which is different from the answer
  // Cancelled.
  std::optional<PickAnswer> answer;
  std::vector<PickRequest> asked;
  void ask(PickRequest request, PickDone done) override {
    asked.push_back(std::move(request));
    // The thread gets its own copy of the answer and owns the callback, so it never touches the
    // picker after it has started. Answering from another thread tests that the waiting command
    // can be resumed from there.
    std::thread([done = std::move(done), a = answer] { done(a); }).detach();  // another thread
  }
};

// The environment switch is tested first, then the answers of the dialog, then the title. Each
// round needs its own fixture because the environment is handed over when the fixture is built.
TEST(FilePicker, GateTitleAndAnswers) {
  Home h;
  const auto a = (h.home / "data/a.txt").string();
  for (const std::string& value : {"1", "yes"}) {
    FilesFixture f(h, value);
    auto picker = std::make_shared<FakePicker>();
    // The picker is managed under its interface type, which is the type the command has to look
    // up.
    f.app.managed().manage<FilePicker>(picker);
    EXPECT_EQ(f.run(pick_and_send_files(f.app, false, std::nullopt)).error(), kSystemUiLocked);
    // A locked system dialog must not even be asked, so the refusal alone would not be enough.
    EXPECT_TRUE(picker->asked.empty());
  }
  using K = PickAnswer::Kind;
  struct Case {
    std::string env;
    std::optional<PickAnswer> answer;
    std::string reply;  // "" for null
    std::size_t offers = 0;
  };
  // " FALSE ", "0" and the empty value all leave the dialog open, so spaces and case do not
  // matter. A chosen file needs no drop, but the count limit and the credential rules still apply
  // to it, as the rows with seventeen paths and with .ssh show.
  const std::vector<Case> cases = {
      {" FALSE ", PickAnswer{K::Cancelled, {}}, "", 0},
      {"0", PickAnswer{K::Chosen, {a}}, "", 1},  // no drop needed
      {"", PickAnswer{K::Chosen, std::vector<std::string>(17, a)}, std::string(kSendCountText), 0},
      {"0", PickAnswer{K::NotLocal, {}}, std::string(kPickLocal), 0},
      {"0", std::nullopt, std::string(kPickerEnded), 0},
      {"0", PickAnswer{K::Chosen, {(h.home / ".ssh/id_test").string()}},
       "Dieser Ort enthält Zugangsdaten oder versteckte Dateien und wird nicht gesendet.", 0},
  };
  for (const auto& c : cases) {
    FilesFixture f(h, c.env);
    auto picker = std::make_shared<FakePicker>();
    picker->answer = c.answer;
    f.app.managed().manage<FilePicker>(picker);
    auto out = f.run(pick_and_send_files(f.app, true, "Senden"));
    // Cancelling is a success that sends nothing, so its row expects an empty reply and no offers.
    EXPECT_EQ(out ? std::string() : out.error(), c.reply) << c.env;
    EXPECT_EQ(files_sent(f).size(), c.offers);
    ASSERT_EQ(picker->asked.size(), 1u);
    EXPECT_TRUE(picker->asked[0].directory);
    EXPECT_EQ(picker->asked[0].title, "Senden");
  }
  FilesFixture f(h, "0");
  auto picker = std::make_shared<FakePicker>();
  picker->answer = PickAnswer{K::Cancelled, {}};
  f.app.managed().manage<FilePicker>(picker);
  // A title of 120 characters is passed on and one of 121 is left out. The longer one is not an
  // error: the dialog is still asked.
  ASSERT_TRUE(f.run(pick_and_send_files(f.app, false, std::string(120, 't'))));
  ASSERT_TRUE(f.run(pick_and_send_files(f.app, false, std::string(121, 't'))));
  ASSERT_EQ(picker->asked.size(), 2u);
  EXPECT_EQ(picker->asked[0].title, std::string(120, 't'));
  EXPECT_EQ(picker->asked[1].title, std::nullopt) << "too long: the system's title";
}

// The reason has meaning only beside the kind Declined, so both are set together here.
files::TransferState declined(files::DeclineReason r) {
  files::TransferState s{files::StateKind::Declined};
  s.decline = r;
  return s;
}
// The failure kind decides more than the note: Stalled is shown as a state of its own, Io as
// Failed.
files::TransferState failed(files::FailureKind k) {
  files::TransferState s{files::StateKind::Failed};
  s.failure.kind = k;
  return s;
}

engine::TransferView record(std::uint8_t id, files::TransferState state,
                            std::vector<engine::TransferPeerView> peers = {}) {
  engine::TransferView v;
  // The id goes into the last byte, so record 3 has the tid ending in 000000000003 that a later
  // test expects.
  v.tid.bytes[15] = id;
  v.name = "f" + std::to_string(id);
  v.state = state;
  v.peers = std::move(peers);
  return v;
}

// The shown state comes from the transfer itself and never from its receivers: a transfer with
// failed receivers still shows Transferring or Done. Receivers only add a note, and only when the
// transfer has none of its own.
TEST(TransferList, StatesAndNotes) {
  using S = forms::TransferState;
  using K = files::StateKind;
  using R = files::DeclineReason;
  // The number counts receivers that failed or left. In the first row that uses it, Io and
  // PeerLeft make 2 and Done is not counted; in the second, Stalled and Io make 2, while the three
  // declines are reported in the sentences after it.
  const std::string peer_failed =
      "Übertragung fehlgeschlagen (Empfänger: 2). Du kannst die Datei erneut senden.";
  struct Case {
    files::TransferState state;
    std::vector<files::TransferState> peers;
    S shown;
    std::optional<std::string> note;
  };
  // Busy and Limit share one text, and for several receivers they merge into one sentence. A
  // decline by the user or for an unknown reason has no note.
  const std::vector<Case> cases = {
      {{K::Transferring}, {}, S::Transferring, std::nullopt},
      {{K::Done}, {}, S::Done, std::nullopt},
      {declined(R::Size),
       {},
       S::Declined,
       "Die Größenbegrenzung des Empfängers wurde überschritten."},
      {declined(R::Busy),
       {},
       S::Declined,
       "Der Empfänger ist mit anderen Übertragungen beschäftigt."},
      {declined(R::Limit),
       {},
       S::Declined,
       "Der Empfänger ist mit anderen Übertragungen beschäftigt."},
      {declined(R::User), {}, S::Declined, std::nullopt},
      {declined(R::Unknown), {}, S::Declined, std::nullopt},
      {{K::Cancelled}, {}, S::Cancelled, std::nullopt},
      {{K::Expired}, {}, S::Expired, std::nullopt},
      {failed(files::FailureKind::Stalled),
       {},
       S::Stalled,
       "Die Übertragung wurde nach 30 Sekunden ohne Fortschritt beendet."},
      {failed(files::FailureKind::Io),
       {},
       S::Failed,
       "Die Übertragung ist fehlgeschlagen. Du kannst sie erneut senden."},
      {{K::PeerLeft}, {}, S::Failed, "Der Empfänger hat das Meeting verlassen."},
      // An outgoing file whose own state has no note: the receivers' notes.
      {{K::Transferring},
       {failed(files::FailureKind::Io), {K::PeerLeft}, {K::Done}},
       S::Transferring,
       peer_failed},
      {{K::Done},
       {declined(R::Size), declined(R::Busy), declined(R::Limit),
        failed(files::FailureKind::Stalled), failed(files::FailureKind::Io)},
       S::Done,
       peer_failed + " Die Größenbegrenzung eines Empfängers wurde überschritten." +
           " Ein Empfänger ist mit anderen Übertragungen beschäftigt."},
      // The own note wins over the receivers'.
      {{K::PeerLeft},
       {failed(files::FailureKind::Io)},
       S::Failed,
       "Der Empfänger hat das Meeting verlassen."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<engine::TransferPeerView> peers;
    for (const auto& p : cases[i].peers) peers.push_back({"p", p, 3});
    state::AppSnapshot s;
    rebuild_transfer_list(s, {record(1, cases[i].state, peers)}, 5);
    ASSERT_EQ(s.transfers.size(), 1u);
    EXPECT_EQ(s.transfers[0].state, cases[i].shown) << i;
    EXPECT_EQ(s.transfers[0].error, cases[i].note) << i;
    ASSERT_EQ(s.transfers[0].peers.size(), peers.size());
  }
}

// A received file that could not be marked as downloaded says so first.
TEST(TransferList, AFileStoredWithoutItsMarkSaysSoBeforeItsOtherNotes) {
  // The file itself is stored, so this text accompanies the state Done and does not turn it into a
  // failure.
  const std::string mark =
      "Die Datei wurde gespeichert; die Quarantänemarkierung ist fehlgeschlagen.";
  const struct {
    files::TransferState state;
    bool mark_failed;
    std::optional<std::string> note;
  } cases[] = {
      {{files::StateKind::Done}, true, mark},
      {{files::StateKind::Done}, false, std::nullopt},
      {failed(files::FailureKind::Io), true,
       mark + " Die Übertragung ist fehlgeschlagen. Du kannst sie erneut senden."},
  };
  for (const auto& c : cases) {
    auto r = record(1, c.state);
    // The record has to be an incoming one, because the mark concerns files that were received.
    r.incoming = true;
    r.mark_failed = c.mark_failed;
    state::AppSnapshot s;
    rebuild_transfer_list(s, {r}, 5);
    ASSERT_EQ(s.transfers.size(), 1u);
    EXPECT_EQ(s.transfers[0].error, c.note);
  }
}

// The list is rebuilt from the engine's records each time, but a transfer already in the snapshot
// keeps the time it was first seen. Rows are sorted by that time, and rows of equal time keep the
// engine's latest order.
TEST(TransferList, KeepsFirstSeenTimesAndSortsStably) {
  state::AppSnapshot s;
  rebuild_transfer_list(s, {record(1, {}), record(2, {})}, 100);
  auto incoming = record(3, {files::StateKind::Done});
  incoming.incoming = true;
  incoming.saved_as = fs::path("/r/f3");
  // The engine's order changes; 4 and 5 are new at the same time, 3 is new.
  rebuild_transfer_list(s, {record(4, {}), incoming, record(2, {}), record(5, {}), record(1, {})},
                        200);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& t : s.transfers) got.emplace_back(t.name, t.at);
  // f2 and f1 keep 100 and come first, in the order of the second call. f4, f3 and f5 are new at
  // 200 and follow in the order they were given, not by number.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"f2", 100}, {"f1", 100}, {"f4", 200}, {"f3", 200}, {"f5", 200}}));
  EXPECT_EQ(s.transfers[3].tid, "00000000-0000-0000-0000-000000000003");
  EXPECT_EQ(s.transfers[3].direction, forms::TransferDirection::Receive);
  EXPECT_EQ(s.transfers[3].final_path, "/r/f3");
  auto folder = record(6, {files::StateKind::Done});
  // Entries left out of a folder are reported even though the transfer is done, so the sender
  // learns that the archive is incomplete.
  folder.skipped = 3;
  rebuild_transfer_list(s, {folder}, 300);
  EXPECT_EQ(s.transfers[0].error,
            "Nicht gesendet: 3 Einträge mit Zugangsdaten oder versteckte Einträge des Ordners.");
  // A transfer the engine no longer lists disappears from the snapshot.
  rebuild_transfer_list(s, {}, 300);
  EXPECT_TRUE(s.transfers.empty());
}

// A path is accepted only if it names a plain file really below the receive folder. Links are
// refused even when their target lies inside.
TEST(ReceivedFiles, OnlyPlainFilesInsideTheReceiveFolder) {
  Home h;
  const fs::path folder = h.root / "received/call-1";
  fs::create_directories(folder / "sub");
  Home::write(folder / "sub/ok.txt", "ok");
  Home::write(folder / "moved.txt", "m");
  Home::write(h.root / "outside.txt", "o");
  fs::create_symlink(folder / "sub/ok.txt", folder / "in-link.txt");
  fs::create_symlink(h.root / "outside.txt", folder / "out-link.txt");
  // The file existed in the folder and was moved away, so its path is inside but leads nowhere.
  // That gives the text about a file no longer available and not the one about the folder.
  fs::rename(folder / "moved.txt", h.root / "moved.txt");
  const std::string outside = "Die Datei liegt nicht im Empfangsordner.";
  // The row with ".." climbs from sub over call-1 and received to the root and ends at the
  // existing outside.txt. Comparing only the start of the path would let it through.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {folder / "sub/ok.txt", (folder / "sub/ok.txt").string()},
      {folder / "in-link.txt", outside},
      {folder / "out-link.txt", outside},
      {folder / "sub", outside},
      {folder, outside},
      {folder / "sub/../../../outside.txt", outside},
      {folder / "moved.txt", "Die Datei ist nicht mehr verfügbar."},
  };
  for (const auto& [file, want] : cases) {
    auto got = check_received_path(file, folder);
    EXPECT_EQ(got ? got.value().string() : got.error(), want) << file;
  }
  // A missing receive folder has a text of its own, although the file asked for exists.
  EXPECT_EQ(check_received_path(folder / "sub/ok.txt", h.root / "gone").error(),
            "Der Empfangsordner ist nicht verfügbar.");

  // Through the snapshot: the id in upper case, only finished received files.
  FilesFixture f(h);
  // The first row is pushed as a copy, so the second keeps the direction and the path and differs
  // only in id and state. Its path would pass the folder check, which leaves the unfinished state
  // as the reason for the refusal.
  f.state->update([&](state::AppSnapshot& s) {
    rebuild_transfer_list(s, {}, 0);
    forms::TransferSnapshot t;
    t.tid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    t.direction = forms::TransferDirection::Receive;
    t.state = forms::TransferState::Done;
    t.final_path = (folder / "sub/ok.txt").string();
    s.transfers.push_back(t);
    t.tid = "00000000-0000-0000-0000-000000000002";
    t.state = forms::TransferState::Transferring;
    s.transfers.push_back(t);
  });
  const auto find = [&](std::string tid) {
    // run() waits for the coroutine, so the captured tid and fixture outlive it. An error is
    // turned into text with a prefix, which lets one comparison cover both outcomes.
    auto r = f.run([&]() -> boost::asio::awaitable<std::string> {
      auto out = co_await find_transfer(f.app, tid);
      co_return out ? out.value() : "error: " + out.error();
    }());
    return r;
  };
  EXPECT_EQ(find("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), (folder / "sub/ok.txt").string());
  EXPECT_EQ(find("00000000-0000-0000-0000-000000000002"),
            "error: Die Datei ist noch nicht fertig.");
  EXPECT_EQ(find("x"), "error: Die Übertragungskennung ist ungültig.");
  // The finished row is still in the snapshot, but without the call's file context there is no
  // receive folder to check it against.
  f.calls->state().files.reset();
  EXPECT_EQ(find("0f1e2d3c4b5a49788695a4b3c2d1e0f9"), "error: Es läuft kein Gespräch.");
}

// The answers to a contact chat's transfers go to its session, and its
// finished files are asked of the contact chat service and checked like a
// call's.
struct ChatPort final : contact_chat::ChatSessionPort {
  std::vector<std::string> seen;
  void send_text(const proto::Uuid&, const std::string&) override {}
  void share_contact(const std::string&, const std::string&) override {}
  // Only Accept is recorded, as it is the one answer this test sends to a chat.
  void files(engine::FilesRequest::Value command) override {
    if (auto* a = std::get_if<engine::files_cmd::Accept>(&command))
      seen.push_back("accept " + a->tid.to_string());
  }
  void leave() override {}
  // Completes at once when it is awaited, so nothing waits for this session to end.
  boost::asio::awaitable<void> ended() override { co_return; }
  void remember_contact(const std::string&, const std::string&) override {}
};

TEST(ReceivedFiles, AContactChatsTransfersGoToItsService) {
  Home h;
  FilesFixture f(h);
  const fs::path folder = h.root / "received/chat-1";
  fs::create_directories(folder);
  Home::write(folder / "a-2.txt", "zwei");
  Home::write(h.root / "outside.txt", "o");
  fs::create_symlink(h.root / "outside.txt", folder / "link.txt");
  // held is a running transfer of a chat session, stored and linked are finished files in the chat
  // book, and other is known to neither.
  const std::string held = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                    stored = "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                    linked = "3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                    other = "4f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  boost::asio::thread_pool blocking(1);
  contact_chat::ServiceDeps deps;
  auto clock = std::make_shared<engine::VirtualClock>();
  deps.clock = clock;
  deps.blocking = blocking.get_executor();
  contact_chat::spawn_contact_chats(f.app, std::move(deps));
  auto handle = f.app.managed().get<contact_chat::ContactChatsHandle>();
  ASSERT_TRUE(handle);
  auto port = std::make_shared<ChatPort>();
  std::promise<void> ready;
  // The request runs inside the service and gets the service object, so the book is filled there
  // and not from the test's thread. It captures the test's locals by reference, which is why the
  // test has to wait for it before going on.
  handle->push(contact_chat::req::Resume{[&](contact_chat::ContactChats& s) {
    contact_chat::ChatSession session;
    session.port = port;
    session.last_activity = clock->now();
    session.transfers[*proto::Uuid::parse(held)] = "door:Kim";
    s.book().sessions.emplace(1, std::move(session));
    // The name offered was a.txt, but the file was stored as a-2.txt. The lookup must return the
    // stored path.
    s.book().index_transfer(*proto::Uuid::parse(stored),
                            {"door:Kim", "a.txt", 4, folder / "a-2.txt", folder});
    s.book().index_transfer(*proto::Uuid::parse(linked),
                            {"door:Kim", "link.txt", 4, folder / "link.txt", folder});
    ready.set_value();
  }});
  // Without this wait the first answer could arrive before the session holds its transfer, and
  // would then go to the call.
  ready.get_future().wait();

  ASSERT_TRUE(f.run(answer_transfer(f.app, held, TransferAnswer::Accept)));
  EXPECT_TRUE(f.commands().empty()) << "the call does not get the chat's transfer";
  // The service is asked first and holds no such transfer, so the answer falls through to the
  // running call.
  ASSERT_TRUE(f.run(answer_transfer(f.app, other, TransferAnswer::Accept)));
  EXPECT_EQ(files_sent(f).size(), 1u) << "a transfer no chat holds goes to the call";

  const auto find = [&](std::string tid) {
    return f.run([&]() -> boost::asio::awaitable<std::string> {
      auto out = co_await find_transfer(f.app, tid);
      co_return out ? out.value() : "error: " + out.error();
    }());
  };
  // Canonical on both sides of the comparison, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(find(stored), fs::canonical(folder / "a-2.txt").string());
  // The entry was indexed with the right folder, yet the link is refused all the same: being in
  // the index does not replace the check of the path.
  EXPECT_EQ(find(linked), "error: Die Datei liegt nicht im Empfangsordner.");
  EXPECT_EQ(find(other), "error: Die Datei ist noch nicht fertig.");
  // After closing, even a stored file that was found a moment ago is answered with the text that
  // the contact chat is not ready, and a direct transfer command fails.
  handle->close();
  EXPECT_EQ(find(stored), "error: Der Kontaktchat ist noch nicht bereit.");
  EXPECT_FALSE(f.run(contact_chat::transfer_command(f.app, engine::files_cmd::Accept{})));
  blocking.join();
  // Exactly one accept reached the chat, which also shows that the answer for the unknown transfer
  // went to the call alone.
  EXPECT_EQ(port->seen, std::vector<std::string>{"accept " + held});
}

}  // namespace
}  // namespace qev::app::calls
