// The module dispatch of a session: which module each control message,
// channel frame, command and notice reaches, in which order, the ticks of due
// modules only, the wrapping and order of module events, the host's
// deliveries to peer links, and the chat through a running session.
#include <boost/asio/io_context.hpp>

#include "fixture.hpp"
#include "modules_host.hpp"
#include "qev/engine/chat_module.hpp"

namespace qev::engine::testing {
namespace {

using session::kSecond;

using Journal = std::shared_ptr<std::vector<std::string>>;

// A module record that carries a number, to follow events through the dispatch.
struct Mark final : ModuleRecord {
  explicit Mark(int v) : n(v) {}
  int n;
};

// Writes every operation it sees into the journal and pushes what it is given.
template <class Event, class Command>
class RecordingModule final : public SessionModule<Event, Command> {
 public:
  using Step = typename SessionModule<Event, Command>::Step;
  RecordingModule(std::string name, Journal journal) : name_(std::move(name)), journal_(std::move(journal)) {}

  void on_peer_notice(Step& s, const PeerNotice& n) override {
    // The suffix names the notice. A left peer "p" gives "notice p left", a hello with the files
    // capability "notice p hello files", and a kind not listed here just "notice p".
    std::string kind = n.peer_left() ? " left" : "";
    if (std::holds_alternative<notice::Joined>(n.what)) kind = " joined";
    if (const auto* h = std::get_if<notice::Hello>(&n.what)) kind = h->caps.files ? " hello files" : " hello";
    if (std::holds_alternative<notice::Resync>(n.what)) kind = " resync";
    note(s, "notice " + n.peer + kind);
  }
  void on_command(Step& s, const Command&) override { note(s, "command"); }
  void on_ctl(Step& s, const std::string& sender, const proto::CtlMessage& m) override {
    note(s, "ctl " + sender + " " + std::string(proto::text(m.kind())));
  }
  void on_tick(Step& s) override { note(s, "tick"); }
  void on_channel_data(Step& s, const std::string& sender, ModuleBytes frame) override {
    // Only the size is written, so the tests tell frames apart by giving them different lengths.
    note(s, "data " + sender + " " + std::to_string(frame.size()));
  }
  std::optional<session::SessionTime> next_deadline() const override { return deadline; }

  std::optional<session::SessionTime> deadline;
  std::vector<Event> to_push;  // pushed by the next operation
  std::function<void(const std::string&)> on_note;  // called with each journal line

 private:
  void note(Step& s, std::string what) {
    // The hook runs before the line is written and before events are pushed, so a test sees the
    // state at the moment the operation arrives.
    if (on_note) on_note(what);
    journal_->push_back(name_ + ": " + what);
    for (auto& e : to_push) s.push(std::move(e));
    // The loop has moved the events out; without the clear, the next operation would push the
    // emptied leftovers again.
    to_push.clear();
  }
  std::string name_;
  // The three recording modules share this journal, so its lines also show the order between
  // modules.
  Journal journal_;
};
using RecordingShare = RecordingModule<SessionEvent, ShareCommand>;
using RecordingFiles = RecordingModule<ModulePayload, FilesCommand>;
using RecordingAnnotation = RecordingModule<ModulePayload, AnnotationCommand>;

// A link that records posts and answers the modules' direct calls.
class ModuleLink final : public PeerLink {
 public:
  void post(PeerCommand c) override { posted.push_back(std::move(c)); }
  std::uint64_t incarnation() const override { return 1; }
  bool queue_control_input(std::vector<std::uint8_t> frame, std::uint64_t, std::uint32_t, std::uint8_t) override {
    // The frame is recorded before the answer is given, so a refused input counts in the record
    // too.
    inputs.push_back(std::move(frame));
    return accept_input;
  }
  std::optional<std::vector<std::uint8_t>> send_file_frame(std::vector<std::uint8_t> frame) override {
    files.push_back(std::move(frame));
    // An empty result means that the link took the frame.
    return std::nullopt;
  }
  std::vector<PeerCommand> posted;
  std::vector<std::vector<std::uint8_t>> inputs, files;
  bool accept_input = true;
};

// A session whose task never runs: the test calls its handlers on its own thread.
struct IdleSession {
  explicit IdleSession(bool with_modules = true, std::function<void(SessionConfig&)> edit = {}) {
    // The chat module comes from make(); the three slots below are replaced by recorders only on
    // request, which lets a test run with them unfilled.
    SessionModules modules = SessionModules::make({});
    if (with_modules) {
      modules.share = std::make_unique<RecordingShare>("share", journal);
      modules.transfers = std::make_unique<RecordingFiles>("files", journal);
      modules.annotation = std::make_unique<RecordingAnnotation>("annotation", journal);
      // The raw pointers are taken before the modules move into the session. Moving a unique_ptr
      // does not move its object, so they stay good for as long as the session keeps its modules.
      share = static_cast<RecordingShare*>(modules.share.get());
      files = static_cast<RecordingFiles*>(modules.transfers.get());
      annotation = static_cast<RecordingAnnotation*>(modules.annotation.get());
    }
    auto config = call_config(std::make_shared<FakeConnector>());
    if (edit) edit(config);
    // The session runs on an io_context that nobody runs, so a handler acts only when the test
    // calls it. The callback hands out the session pointer that the tests need for those calls,
    // and the virtual clock and the seeded random source make a run repeatable.
    auto r = impl::start_with(std::move(config), std::make_shared<FakeFactory>(), std::move(modules),
                              SessionRuntime{idle.get_executor(), clock, seeded_random(1)},
                              [&](EngineSession& s) { session = &s; });
    EXPECT_TRUE(r);
    started.emplace(std::move(r).value());
  }

  // Puts an entry straight into the session's peer map, past the roster, so no joined notice is
  // given. The Ctl channel starts open unless `edit` closes it. The returned reference relies on
  // the entry keeping the link alive, so don't use it after the peer is removed or replaced.
  ModuleLink& add_peer(const std::string& id, std::function<void(PeerEntry&)> edit = {}) {
    auto link = std::make_shared<ModuleLink>();
    PeerEntry e;
    e.link = link;
    e.ctl_open = true;
    if (edit) edit(e);
    SessionProbe::peers(*session).insert_or_assign(id, std::move(e));
    return *link;
  }
  // The events queued since the last call, without participant views.
  std::vector<SessionEvent> events() {
    // With the session's task idle, the events it has collected are flushed by hand before the
    // stream is read.
    session->flush_events();
    std::vector<SessionEvent> out;
    while (auto e = started->events.try_pop())
      if (!std::holds_alternative<ev::StateView>(*e)) out.push_back(std::move(*e));
    return out;
  }
  // The exchange empties the shared vector in place, so the modules go on writing to the same
  // journal.
  std::vector<std::string> take_journal() { return std::exchange(*journal, {}); }

  // Declared first and therefore destroyed last: the started session's handle and event stream go
  // before the context they were made on.
  boost::asio::io_context idle;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Journal journal = std::make_shared<std::vector<std::string>>();
  RecordingShare* share = nullptr;
  RecordingFiles* files = nullptr;
  RecordingAnnotation* annotation = nullptr;
  EngineSession* session = nullptr;
  std::optional<StartedSession> started;
};

// Ids made with different numbers differ in the last byte.
proto::Uuid uuid(std::uint8_t n) {
  proto::Uuid u;
  u.bytes[15] = n;
  return u;
}

int mark_of(const ModulePayload& p) {
  const auto* m = dynamic_cast<const Mark*>(p.get());
  // A null payload and one of another type both give -1, which no expected mark uses.
  return m ? m->n : -1;
}

TEST(ModuleRouting, EveryControlKindHasItsOwnerAndEveryChannelItsReader) {
  // Keyed by the message's text name. A kind that is missing here is expected to have no module,
  // which means that the session handles it itself.
  const std::map<std::string_view, ModuleSlot> owners{
      {"share.start", ModuleSlot::Share},     {"share.stop", ModuleSlot::Share},
      {"share.pause", ModuleSlot::Share},     {"control.request", ModuleSlot::Share},
      {"control.cancel", ModuleSlot::Share},  {"control.granted", ModuleSlot::Share},
      {"control.denied", ModuleSlot::Share},  {"control.revoked", ModuleSlot::Share},
      {"chat", ModuleSlot::Chat},             {"file.offer", ModuleSlot::Files},
      {"file.accept", ModuleSlot::Files},     {"file.decline", ModuleSlot::Files},
      {"file.done", ModuleSlot::Files},       {"file.cancel", ModuleSlot::Files},
      {"stroke.end", ModuleSlot::Annotation},
  };
  std::size_t routed = 0;
  // Walks the kinds by number, so a newly added kind fails here if it is routed to a module
  // without an entry in the table.
  for (std::size_t i = 0; i < proto::CTL_KIND_COUNT; ++i) {
    const auto kind = static_cast<proto::CtlKind>(i);
    SCOPED_TRACE(proto::text(kind));
    auto it = owners.find(proto::text(kind));
    EXPECT_EQ(module_of(kind), it == owners.end() ? std::nullopt : std::optional(it->second));
    routed += it != owners.end();
  }
  // Catches a table key that matches no kind: the loop would never look it up, and the count would
  // stay below the 15 entries.
  EXPECT_EQ(routed, owners.size());
  EXPECT_EQ(module_of(ChannelKind::Control), ModuleSlot::Share);
  EXPECT_EQ(module_of(ChannelKind::File), ModuleSlot::Files);
  EXPECT_EQ(module_of(ChannelKind::Ptr), ModuleSlot::Annotation);
  // Ctl traffic is routed by message kind through modules_ctl(), so the channel itself has no
  // reader among the modules.
  EXPECT_EQ(module_of(ChannelKind::Ctl), std::nullopt);
}

TEST(ModuleDispatch, MessagesFramesAndCommandsReachTheirModuleOnly) {
  IdleSession t;
  auto& s = *t.session;
  s.modules_ctl("p", proto::CtlMessage{proto::ShareStop{3}});
  s.modules_ctl("p", proto::CtlMessage{proto::FileCancel{}});
  s.modules_ctl("p", proto::CtlMessage{proto::StrokeEnd{1, 2}});
  s.modules_ctl("p", proto::CtlMessage{proto::Speaking{true}});  // the session's own kind
  s.modules_channel_data("p", ChannelKind::Control, {1});
  s.modules_channel_data("p", ChannelKind::File, {1, 2});
  s.modules_channel_data("p", ChannelKind::Ptr, {1, 2, 3});
  // The four-byte frame must leave no "data p 4" line in the journal below.
  s.modules_channel_data("p", ChannelKind::Ctl, {1, 2, 3, 4});
  EngineCommand share = cmd::Share{share::Stop{}}, files = cmd::Files{}, annotation = cmd::Annotation{};
  EngineCommand other = cmd::SetMuted{true};
  EXPECT_TRUE(s.modules_command(share));
  EXPECT_TRUE(s.modules_command(files));
  EXPECT_TRUE(s.modules_command(annotation));
  // False tells the caller that no module owns the command and that the session has to handle it.
  EXPECT_FALSE(s.modules_command(other));
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{
                                  "share: ctl p share.stop", "files: ctl p file.cancel", "annotation: ctl p stroke.end",
                                  "share: data p 1", "files: data p 2", "annotation: data p 3", "share: command",
                                  "files: command", "annotation: command"}));
  // Recorders with nothing to push give no events, so being routed adds none by itself.
  EXPECT_TRUE(t.events().empty());

  // A chat message reaches the chat and is reported as its state.
  s.modules_ctl("p", proto::CtlMessage{proto::Chat{uuid(1), "hallo"}});
  // The journal stays empty because the chat slot holds the real module and not a recorder.
  EXPECT_TRUE(t.take_journal().empty());
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* chat = std::get_if<ev::Chat>(&events[0]);
  ASSERT_TRUE(chat);
  const auto* state = std::get_if<ChatEvent::State>(&dynamic_cast<const ChatEvent&>(*chat->event).value);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->view.rows.at(0).text, "hallo");
}

TEST(ModuleDispatch, EmptySlotsRefuseTheirCommandsAndIgnoreTheirPeers) {
  IdleSession t(false);
  auto& s = *t.session;
  struct Case {
    EngineCommand command;
    std::optional<FailureArea> refused;
  };
  std::vector<Case> cases;
  cases.push_back({cmd::Share{share::Begin{1}}, FailureArea::Screen});
  cases.push_back({cmd::Share{share::GrantControl{"p"}}, FailureArea::Screen});
  // Stop and remote input have nothing to act on without a share module, so they are swallowed
  // without a failure; starting a share or granting control must be reported.
  cases.push_back({cmd::Share{share::Stop{}}, std::nullopt});
  cases.push_back({cmd::Share{share::RemoteInput{}}, std::nullopt});
  cases.push_back({cmd::Files{}, FailureArea::File});
  cases.push_back({cmd::Annotation{}, FailureArea::Screen});
  for (auto& c : cases) {
    SCOPED_TRACE(debug_text(c.command));
    // The command counts as handled even though its slot is empty; the failure, if there is one,
    // arrives as an event.
    EXPECT_TRUE(s.modules_command(c.command));
    auto events = t.events();
    if (!c.refused) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<ev::FeatureFailed>(&events[0]);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->area, *c.refused);
    EXPECT_EQ(failed->reason, FeatureFailureReason::Unavailable);
  }
  s.modules_ctl("p", proto::CtlMessage{proto::ShareStop{3}});
  s.modules_channel_data("p", ChannelKind::File, {1});
  s.modules_peer_notice(PeerNotice{"p", notice::PeerLeft{}});
  s.modules_tick();
  EXPECT_TRUE(t.events().empty());
  // The chat has no banner up and the other slots are empty, so there is no time to wake up for.
  EXPECT_FALSE(s.modules_next_deadline());
}

TEST(ModuleDispatch, APeerLeavingReachesEveryModuleOnceInOrder) {
  IdleSession t;
  auto& s = *t.session;
  t.add_peer("p");
  // The chat's rate window of the leaver is full before it leaves.
  for (std::uint8_t i = 0; i < 6; ++i) s.modules_ctl("p", proto::CtlMessage{proto::Chat{uuid(i), "x"}});
  // Six messages came in at the same virtual time and only five gave an event: the sixth went over
  // the chat's limit for one sender.
  EXPECT_EQ(t.events().size(), 5u);

  s.remove_peer("p");
  EXPECT_EQ(t.take_journal(),
            (std::vector<std::string>{"share: notice p left", "files: notice p left", "annotation: notice p left"}));
  // The clock has not moved since the limit was reached, so this message gets through only because
  // the leave cleared the sender's window.
  s.modules_ctl("p", proto::CtlMessage{proto::Chat{uuid(9), "wieder da"}});
  EXPECT_EQ(t.events().size(), 1u);  // a fresh window

  // Other notices reach the share, files and annotation modules; the chat ignores them.
  s.modules_peer_notice(PeerNotice{"q", notice::BufferedLow{ChannelKind::File}});
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{"share: notice q", "files: notice q", "annotation: notice q"}));
}

TEST(ModuleDispatch, AJoinAHelloAndAResyncReachTheModulesButNotTheChat) {
  IdleSession t;
  auto& s = *t.session;
  // The roster change makes the session add the peer itself, and the modules learn of it through a
  // notice.
  s.reconcile_roster({session::RosterChange{session::RosterChangeKind::Joined, "p"}}, 0);
  EXPECT_EQ(t.take_journal(),
            (std::vector<std::string>{"share: notice p joined", "files: notice p joined", "annotation: notice p joined"}));

  proto::Hello hello;
  hello.v = 1;
  hello.caps.files = true;
  // A hello goes in through the session's own on_ctl(), which passes it on as a notice;
  // modules_ctl() has no owner for this kind.
  s.on_ctl("p", proto::CtlMessage{hello}, 0);
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{"share: notice p hello files", "files: notice p hello files",
                                                         "annotation: notice p hello files"}));
  // A resync counts also from a sender without an entry.
  s.on_ctl("stranger", proto::CtlMessage{proto::Resync{}}, 0);
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{"share: notice stranger resync", "files: notice stranger resync",
                                                         "annotation: notice stranger resync"}));
  // A hello of another version ends the peer; no module hears of it as a hello.
  hello.v = 2;
  // Only the word "hello" is ruled out below, since ending the peer may bring the modules other
  // notices, such as its leaving.
  s.on_ctl("p", proto::CtlMessage{hello}, 0);
  for (const auto& line : t.take_journal()) EXPECT_EQ(line.find("hello"), std::string::npos) << line;
}

// A peer's hello reaches the modules before the session acts on it: the
// consent request that the hello makes due goes out after the notice.
TEST(ModuleDispatch, TheModulesHearAHelloBeforeThePeerIsAsked) {
  IdleSession t;
  auto& s = *t.session;
  auto& link = t.add_peer("p", [](PeerEntry& e) {
    // These two fields are set up front so that the hello is the one thing still missing before
    // the peer can be asked.
    e.link_state = 1;
    e.description_verified = true;
  });
  // Counts the consent requests posted to the link so far; it is called again at each point of
  // interest.
  const auto requests = [&] {
    return std::count_if(link.posted.begin(), link.posted.end(), [](const PeerCommand& c) {
      const auto* m = std::get_if<peer_cmd::SendControlMessage>(&c);
      return m && std::holds_alternative<proto::RecordingRequest>(m->message.body);
    });
  };
  EngineCommand start = cmd::StartRecordingConsent{};
  ASSERT_TRUE(s.handle_exchange_command(start));
  EXPECT_EQ(requests(), 0) << "asked once its hello is known";
  std::optional<long> at_notice;
  // The hook runs inside the share module's notice and keeps the number of requests posted by
  // then. The check for "hello" stops other notices from overwriting that number.
  t.share->on_note = [&](const std::string& what) {
    if (what.find("hello") != std::string::npos) at_notice = requests();
  };
  proto::Hello hello;
  hello.v = 1;
  hello.caps.recordingConsentV2 = true;
  s.on_ctl("p", proto::CtlMessage{hello}, 0);
  // This also fails if the notice never came, because an empty optional is not equal to 0.
  EXPECT_EQ(at_notice, 0);
  // The request does go out within the same on_ctl() call, so the 0 above shows the order and not
  // a missing request.
  EXPECT_EQ(requests(), 1);
}

TEST(ModuleDispatch, EventsAreWrappedAndKeepTheirOrderAfterEarlierOnes) {
  IdleSession t;
  auto& s = *t.session;
  s.push_event(ev::PeerFault{"earlier", 6});
  // The lists are filled in another order than the dispatch on purpose of the check: the result
  // must follow share, files, annotation, whatever was set first.
  t.files->to_push = {std::make_shared<Mark>(1), std::make_shared<Mark>(2), std::make_shared<Mark>(3)};
  t.share->to_push = {ev::PeerFault{"share", 5}};
  t.annotation->to_push = {std::make_shared<Mark>(4)};
  s.modules_peer_notice(PeerNotice{"p", notice::ModuleNotice{}});
  auto events = t.events();
  // One earlier event, one from share, three from files and one from annotation make six.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<ev::PeerFault>(events[0]).peer, "earlier");
  // The share module pushes session events, which pass through as they are; payloads from files
  // and annotation are wrapped in ev::Files and ev::Annotation.
  EXPECT_EQ(std::get<ev::PeerFault>(events[1]).peer, "share");  // unchanged
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mark_of(std::get<ev::Files>(events[2 + i]).event), i + 1);
  EXPECT_EQ(mark_of(std::get<ev::Annotation>(events[5]).event), 4);
  // A step that pushes nothing adds nothing.
  s.modules_peer_notice(PeerNotice{"p", notice::ModuleNotice{}});
  EXPECT_TRUE(t.events().empty());
}

TEST(ModuleDispatch, TicksStepOnlyDueModulesAndTheWakeUpIsTheEarliestDeadline) {
  IdleSession t;
  auto& s = *t.session;
  s.modules_tick();
  EXPECT_TRUE(t.take_journal().empty());  // no deadline, no banner: nothing is stepped
  EXPECT_FALSE(s.modules_next_deadline());

  t.share->deadline = 5 * kSecond;
  t.annotation->deadline = 3 * kSecond;
  t.files->deadline = session::kNever;  // saturated: never due before the end of time
  s.modules_ctl("p", proto::CtlMessage{proto::Chat{uuid(1), "banner"}});  // the banner ends at 6 s
  // The earliest of 5 s, 3 s, kNever and the banner's 6 s.
  EXPECT_EQ(s.modules_next_deadline(), 3 * kSecond);
  // The session's own wake-up takes the modules' deadline in, so it would not sleep past a due
  // module.
  EXPECT_EQ(s.next_deadline(), 3 * kSecond);

  t.clock->advance(std::chrono::seconds(3));
  // At 3 s a deadline of exactly 3 s counts as due, while share at 5 s is not stepped yet.
  s.modules_tick();
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{"annotation: tick"}));
  // A recorder does not clear its deadline when it ticks, so the test does; otherwise annotation
  // would be due again at 6 s.
  t.annotation->deadline.reset();
  t.clock->advance(std::chrono::seconds(3));
  // Throws away the chat event that the message caused, so that the count below sees only the end
  // of the banner.
  t.events();
  s.modules_tick();
  // At 6 s the share's deadline of 5 s has passed. The files module's kNever has not, so it leaves
  // no line.
  EXPECT_EQ(t.take_journal(), (std::vector<std::string>{"share: tick"}));
  auto events = t.events();  // the chat's banner ended
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::Chat>(events[0]));
  t.share->deadline.reset();
  // The files module still reports kNever, so the result is that value and not an empty optional.
  EXPECT_EQ(s.modules_next_deadline(), session::kNever);
}

TEST(ModuleHostTest, DeliversToLivePeersOnly) {
  IdleSession t;
  // The epoch of 4 is there to be found again in the revoke command below.
  auto& a = t.add_peer("a", [](PeerEntry& e) { e.epoch = 4; });
  // The entry is still in the map, but its link is gone, so the host must treat it like an unknown
  // peer.
  auto& closing = t.add_peer("c", [](PeerEntry& e) { e.link_gone = true; });
  t.add_peer("b", [](PeerEntry& e) { e.ctl_open = false; });
  impl::SessionModuleHost host(*t.session);

  // "b" has its Ctl channel closed and still counts as live; it is missing only from ctl_peers().
  EXPECT_EQ(host.live_peers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host.ctl_peers(), (std::vector<std::string>{"a"}));
  const proto::CtlMessage stop{proto::ShareStop{2}};
  host.send("a", module_action::Ctl{stop});
  host.send("a", module_action::Ctl{proto::CtlMessage{proto::ControlRevoked{7, 9}}});
  host.send("a", module_action::Data{ChannelKind::Ptr, {1, 2}});
  host.send("a", module_action::Link{peer_cmd::SendResync{}});
  host.send("a", module_action::Input{{1}});  // only try_send carries input
  host.renegotiate("a");
  for (const char* gone : {"c", "nobody"}) {
    host.send(gone, module_action::Ctl{stop});
    host.renegotiate(gone);
  }
  EXPECT_TRUE(closing.posted.empty());
  // Four of the five sends and the renegotiation were posted; the input was dropped.
  ASSERT_EQ(a.posted.size(), 5u);
  EXPECT_EQ(std::get<peer_cmd::SendControlMessage>(a.posted[0]).message, stop);
  using S = session::PeerCommand;
  // A ControlRevoked message is not posted as a plain control message. It becomes a link command
  // that carries the share id 7 and the generation 9 from the message, plus the connection number
  // from the peer's entry.
  const auto& revoke = std::get<S::RevokeControl>(std::get<peer_cmd::Link>(a.posted[1]).command.value);
  EXPECT_EQ(revoke.share_id, 7u);
  EXPECT_EQ(revoke.incarnation, 4u);  // the link's current connection
  EXPECT_EQ(revoke.generation, 9u);
  const auto& data = std::get<S::SendData>(std::get<peer_cmd::Link>(a.posted[2]).command.value);
  EXPECT_EQ(data.kind, ChannelKind::Ptr);
  EXPECT_EQ(data.data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(std::holds_alternative<peer_cmd::SendResync>(a.posted[3]));
  EXPECT_TRUE(std::holds_alternative<peer_cmd::Renegotiate>(a.posted[4]));
  EXPECT_TRUE(a.inputs.empty());

  // Input needs an open Control channel and the link's consent; other actions always "succeed".
  EXPECT_FALSE(host.try_send("a", module_action::Input{{1}}));
  // True here says nothing about delivery: no such peer exists, and the action is simply dropped.
  EXPECT_TRUE(host.try_send("nobody", module_action::Ctl{stop}));
  SessionProbe::peers(*t.session).at("a").control_open = true;
  EXPECT_TRUE(host.try_send("a", module_action::Input{{1}}));
  a.accept_input = false;
  // The channel is open now, so this refusal comes from the link itself.
  EXPECT_FALSE(host.try_send("a", module_action::Input{{2}}));
  // The attempt on the closed channel never reached the link; the accepted input and the one the
  // link refused did, which makes two.
  EXPECT_EQ(a.inputs.size(), 2u);

  // A file frame comes back untouched unless the File channel is open.
  EXPECT_EQ(host.send_file_frame("a", {5, 6}), (std::optional<ModuleBytes>{{5, 6}}));
  EXPECT_EQ(host.send_file_frame("nobody", {5}), (std::optional<ModuleBytes>{{5}}));
  SessionProbe::peers(*t.session).at("a").file_open = true;
  EXPECT_EQ(host.send_file_frame("a", {5, 6}), std::nullopt);
  // Only the frame sent with the channel open got to the link; the two returned ones did not touch
  // it.
  EXPECT_EQ(a.files.size(), 1u);
  EXPECT_TRUE(host.channel_open("a", ChannelKind::File));
  EXPECT_FALSE(host.channel_open("c", ChannelKind::Ctl));  // closing
  EXPECT_FALSE(host.channel_open("nobody", ChannelKind::Ctl));
}

TEST(ModuleHostTest, NamesCapsAndSessionHandles) {
  const std::string contact = pid(1), stranger = pid(2);
  // One contact is configured and control is switched off, so the host's answers below can be
  // traced to the config.
  IdleSession t(true, [&](SessionConfig& c) {
    c.contacts = {{contact, "Kontakt"}};
    c.control = false;
  });
  t.add_peer(contact, [](PeerEntry& e) {
    e.display_name = "Angesagt";
    // The hello is set only for the contact, which is why the other peer has no caps below.
    e.hello = proto::Caps{};
    e.hello->cores = 8;
  });
  t.add_peer(stranger, [](PeerEntry& e) { e.display_name = "Fremd"; });
  impl::SessionModuleHost host(*t.session);
  EXPECT_EQ(host.display_name(contact), "Angesagt");  // not verified yet: no contact name
  SessionProbe::peers(*t.session).at(contact).description_verified = true;
  // Once the description is verified, the configured contact name takes the place of the name the
  // peer announced.
  EXPECT_EQ(host.display_name(contact), "Kontakt");
  // This id is not in the contacts, so the announced name stands.
  EXPECT_EQ(host.display_name(stranger), "Fremd");
  EXPECT_EQ(host.display_name(pid(3)), std::nullopt);
  EXPECT_EQ(host.peer_caps(contact)->cores, 8u);
  EXPECT_EQ(host.peer_caps(stranger), std::nullopt);
  EXPECT_FALSE(host.control_allowed());
  // ModuleLink has no real connection to hand out, so the peer is known but the result is null.
  EXPECT_EQ(host.peer_connection(contact), nullptr);
  EXPECT_TRUE(host.rtc_factory());
  EXPECT_TRUE(host.local_audio());
  EXPECT_EQ(host.local_id(), t.started->handle.participant_id());
}

// Through the running session: the application's chat command reaches the
// peers with an open Ctl channel and comes back as the chat state.
TEST(ModuleDispatch, ChatCommandThroughTheRunningSession) {
  PeerSetup closed = peer(pid(2));
  closed.ctl_open = false;
  Fixture f({peer(pid(1)), closed});
  // The surrounding blanks are there to be trimmed: "  Guten Tag " must become "Guten Tag" both in
  // the row and in the message to the peers.
  f.handle().send(cmd::Chat{chat_command(chat::Send{"  Guten Tag "})});
  auto event = f.events->next_of<ev::Chat>();
  ASSERT_TRUE(event);
  const auto& state = std::get<ChatEvent::State>(dynamic_cast<const ChatEvent&>(*event->event).value);
  ASSERT_EQ(state.view.rows.size(), 1u);
  EXPECT_EQ(state.view.rows[0].text, "Guten Tag");
  // The session runs on its own here, so the post is waited for instead of being expected right
  // after the event.
  ASSERT_TRUE(eventually([&] { return f.links[0]->count<peer_cmd::SendControlMessage>() == 1; }));
  std::optional<proto::CtlMessage> sent;
  f.links[0]->each([&](const PeerCommand& c) {
    // Keeps the first command. std::get throws if it is anything but a control message, which
    // fails the test.
    if (!sent) sent = std::get<peer_cmd::SendControlMessage>(c).message;
  });
  // The message carries the id of the sender's own row, so both sides refer to the same chat line.
  EXPECT_EQ(sent, (proto::CtlMessage{proto::Chat{state.view.rows[0].id, "Guten Tag"}}));
  // Checked after the first link has its copy, so the message has already gone out by now.
  EXPECT_EQ(f.links[1]->count<peer_cmd::SendControlMessage>(), 0u);
}

}  // namespace
}  // namespace qev::engine::testing
