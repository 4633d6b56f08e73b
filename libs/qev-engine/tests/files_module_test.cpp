// The files module against a fake host: the pump's window, token bucket and
// pending frame, file.done after the last frame handed over, the outgoing
// list's bound, the receiving side (parked done, automatic acceptance,
// malformed frames), departures, and two modules moving a file between them.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "module_host_fake.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/engine/modules.hpp"
#include "qev/proto/packets.hpp"

namespace qev::engine::testing {
namespace {

namespace fs = std::filesystem;
using files::StateKind;

// Host time is counted in nanoseconds, so 10 * kMs is one 10 ms step of the fake clock.
constexpr std::uint64_t kMs = 1'000'000;

// The capabilities a peer needs before files are offered to it in these tests. The default limit
// of 1 TiB lies far above the sizes used here, so the limit plays no part in the results.
proto::Caps receiver_caps(std::uint64_t max_file = 1ULL << 40) {
  proto::Caps c;
  c.files = true;
  c.maxFile = max_file;
  return c;
}

// Gives null for a payload of another module. The two helpers below dereference the result at
// once, so they may be handed nothing but files events.
const FilesEvent* as_files(const ModulePayload& p) {
  return dynamic_cast<const FilesEvent*>(p.get());
}

// The last transfer list among `events`.
std::optional<std::vector<TransferView>> last_list(const std::vector<ModulePayload>& events) {
  // A transfers event carries the whole list, not a change to it, so a later one replaces an
  // earlier one. Empty means that no list was reported at all, which differs from a reported list
  // without lines.
  std::optional<std::vector<TransferView>> out;
  for (const auto& e : events)
    if (const auto* t = std::get_if<FilesEvent::Transfers>(&as_files(e)->value)) out = t->list;
  return out;
}

std::vector<std::string> notices(const std::vector<ModulePayload>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* n = std::get_if<FilesEvent::Notice>(&as_files(e)->value))
      out.push_back(n->text);
  return out;
}

// Reads the sequence number, little-endian, from bytes 17 to 20, behind one version byte and the
// 16 bytes of the transfer id. Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513. The top byte is widened to
// unsigned before the shift, since shifting an int by 24 could reach its sign bit. The frame must
// hold at least 21 bytes.
std::uint32_t seq_of(const ModuleBytes& frame) {
  return frame[17] | frame[18] << 8 | frame[19] << 16 | static_cast<std::uint32_t>(frame[20]) << 24;
}

struct FilesTest : ::testing::Test {
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() /
          ("qev-files-module-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The receive folder "in" is not created here, so a test that looks into it must allow for its
    // absence.
    fs::create_directories(dir / "out");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file of `size` bytes of a repeating pattern, offered as it is.
  files_cmd::Offer source(std::uint64_t size, const std::string& name = "data.bin") {
    // Calls with the same name write the same path, so a later source replaces the content of an
    // earlier one.
    const fs::path p = dir / "out" / name;
    {
      // The inner scope closes the stream, and so flushes it, before the file is prepared and its
      // digest taken.
      std::ofstream out(p, std::ios::binary);
      std::vector<char> block(65536);
      // The pattern repeats after 256 bytes, which divides the block size, so it runs on without a
      // break from block to block.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
      for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    auto prepared = prepare_offer_files(p, dir / "tmp", 1ULL << 40);
    EXPECT_TRUE(prepared);
    return *prepared;
  }

  // With the default of 0 an offer of one byte or more waits for an Accept command. The mark
  // setter in the config is left as it is, for a test to replace.
  FilesReceive receive(std::uint64_t auto_accept = 0) {
    FilesReceive r;
    r.config.folder = dir / "in";
    r.config.max_file_size = 1ULL << 31;
    r.auto_accept_bytes = auto_accept;
    return r;
  }

  // A sender with one receiving peer "b" that accepted `size` bytes.
  proto::Uuid offer_accepted(FilesModule& m, ModuleFakeHost& host, std::uint64_t size) {
    // Sets the capabilities alone, so a buffered amount or frame room that the test chose
    // beforehand still holds when the pump runs.
    host.peers["b"].caps = receiver_caps();
    run(m, host, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(source(size))); });
    auto sent = host.take_ctl();
    EXPECT_EQ(sent.size(), 1u);
    const auto tid = std::get<proto::FileOffer>(sent.at(0).second.body).tid;
    // Drops whatever was recorded before the acceptance, so the frames a test counts afterwards
    // come from the accept and later steps.
    host.frames.clear();
    run(m, host, [&](FilesModule& f, auto& s) { f.on_ctl(s, "b", {proto::FileAccept{tid}}); });
    return tid;
  }

  fs::path dir;
};

// Two limits act on the pump: how many bytes may wait in the peer's channel, and how many tokens
// the bucket holds. The cases check the first, the timed run below checks the second.
TEST_F(FilesTest, ThePumpKeepsToTheWindowAndTheBucket) {
  struct Case {
    const char* name;
    std::uint64_t buffered;
    std::size_t frames;
  };
  for (const Case& c :
       {Case{"a full window", 1'048'576, 0}, Case{"room for one frame", 1'032'171, 1},
        Case{"an empty channel: the window ends the burst", 0, 63}}) {
    SCOPED_TRACE(c.name);
    FilesModule m(std::nullopt);
    ModuleFakeHost host("a");
    host.peers["b"].buffered = c.buffered;
    offer_accepted(m, host, 4 << 20);
    ASSERT_EQ(host.frames.size(), c.frames);
    for (std::size_t i = 0; i < host.frames.size(); ++i) {
      EXPECT_EQ(host.frames[i].second.size(), 16'405u);
      EXPECT_EQ(seq_of(host.frames[i].second), i);
    }
  }

  // After the burst the bucket lets 8 MiB a second through, run every 10 ms.
  FilesModule m(std::nullopt);
  ModuleFakeHost host("a");
  // 16 MiB are 1,024 chunks, more than the 577 frames allowed at the end, so the file cannot run
  // out and hide a rate that is too low.
  offer_accepted(m, host, 16 << 20);
  ASSERT_EQ(host.frames.size(), 63u);
  // At 8 MiB a second a 10 ms step earns about 83,886 bytes, or 5.12 chunks. The fraction has to
  // carry over from tick to tick: dropping it would give 500 frames in the second instead of 512.
  for (int i = 0; i < 100; ++i) {
    host.time += 10 * kMs;
    ASSERT_TRUE(m.next_deadline());
    // The clock has already moved on, so this shows that the module asked to be woken exactly 10
    // ms after its last run.
    EXPECT_EQ(*m.next_deadline(), host.time);
    run(m, host, [](FilesModule& f, auto& s) { f.on_tick(s); });
  }
  // 63 in the burst, one chunk of tokens left over, then 512 in the second.
  EXPECT_GE(host.frames.size(), 63u + 512u);
  EXPECT_LE(host.frames.size(), 63u + 1u + 512u + 1u);
}

// A frame given to the host is not yet a frame handed over. The sender holds file.done back until
// a report covers the whole size, here 16,384 bytes.
TEST_F(FilesTest, OneChunkGoesAsOneFrameAndDoneFollowsItsHandOver) {
  FilesModule m(std::nullopt);
  ModuleFakeHost host("a");
  const auto offer = source(16'384);
  host.peers["b"].caps = receiver_caps();
  run(m, host, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(offer)); });
  const auto tid = std::get<proto::FileOffer>(host.take_ctl().at(0).second.body).tid;
  run(m, host, [&](FilesModule& f, auto& s) { f.on_ctl(s, "b", {proto::FileAccept{tid}}); });
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0].second.size(), 16'405u);
  EXPECT_TRUE(host.take_ctl().empty()) << "done waits for the frame to be handed over";

  // The report counts file data without the 21-byte header, so it is 16,384 and not 16,405.
  PeerNotice handed{"b", notice::TransferReport{tid.bytes, 16'384, 1}};
  auto events = run(m, host, [&](FilesModule& f, auto& s) { f.on_peer_notice(s, handed); });
  const auto sent = host.take_ctl();
  ASSERT_EQ(sent.size(), 1u);
  const auto& done = std::get<proto::FileDone>(sent[0].second.body);
  EXPECT_EQ(done.sha256, offer.digest);
  auto list = last_list(events);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->at(0).state.kind, StateKind::Done);
  EXPECT_FALSE(m.next_deadline()) << "nothing left to pump or to time out";
}

// The host takes two frames and refuses the third. The pump must keep that frame with its sequence
// number, because skipping it would leave a gap and numbering it anew would break the order.
TEST_F(FilesTest, ARefusedFrameGoesAgainUnchanged) {
  FilesModule m(std::nullopt);
  ModuleFakeHost host("a");
  host.peers["b"].frame_room = 2;
  offer_accepted(m, host, 100'000);
  ASSERT_EQ(host.frames.size(), 2u);
  host.peers["b"].frame_room = SIZE_MAX;
  // Room alone does not restart the pump; the low-buffer notice for the file channel does.
  run(m, host, [](FilesModule& f, auto& s) {
    f.on_peer_notice(s, {"b", notice::BufferedLow{ChannelKind::File}});
  });
  ASSERT_EQ(host.frames.size(), 7u);  // 100,000 bytes: six full chunks and one of 1,696
  // Index 2 is the first frame after the refusal and still carries number 2.
  EXPECT_EQ(seq_of(host.frames[2].second), 2u);
  EXPECT_EQ(host.frames[6].second.size(), 21u + 1'696u);
}

// None of the 64 offers is answered, so none has ended and there is no record to give up for
// another one.
TEST_F(FilesTest, TheOutgoingListHoldsSixtyFourAndMakesRoomFromTheOldestFinished) {
  FilesModule m(std::nullopt);
  ModuleFakeHost host("a");
  host.peers["b"].caps = receiver_caps();
  const auto offer = source(1000);
  std::vector<proto::Uuid> tids;
  for (int i = 0; i < 64; ++i) {
    run(m, host, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(offer)); });
    // Taking the control messages also empties the queue, so index 0 is the offer of this round.
    tids.push_back(std::get<proto::FileOffer>(host.take_ctl().at(0).second.body).tid);
  }
  auto busy = run(m, host, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(offer)); });
  EXPECT_EQ(notices(busy), std::vector<std::string>{"busy"});
  // The refused offer must not reach the peer, or it could accept a transfer that has no record
  // here.
  EXPECT_TRUE(host.take_ctl().empty());

  // Cancelling ends record 5, the single finished one, and so the one that has to go although
  // records 0 to 4 are older.
  run(m, host,
      [&](FilesModule& f, auto& s) { f.on_command(s, files_command(files_cmd::Cancel{tids[5]})); });
  EXPECT_EQ(host.take_ctl().size(), 1u);  // file.cancel to b
  auto events =
      run(m, host, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(offer)); });
  EXPECT_TRUE(notices(events).empty());
  // The count stays at 64: one record went and one came.
  EXPECT_EQ(m.outgoing_count(), 64u);
  auto list = last_list(events);
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::none_of(list->begin(), list->end(),
                           [&](const TransferView& v) { return v.tid == tids[5]; }));
}

// A module built without receive settings still answers an offer, so the sender is not left
// waiting. The user sees "unavailable" while the peer gets the reason Busy.
TEST_F(FilesTest, WithoutAReceiveFolderOffersAreDeclined) {
  FilesModule m(std::nullopt);
  ModuleFakeHost host("a");
  // Indexing creates the peer with its default values, which is enough for a peer that sends to
  // this module.
  host.peers["b"];
  proto::Uuid tid;
  tid.bytes[0] = 9;
  auto events = run(m, host, [&](FilesModule& f, auto& s) {
    f.on_ctl(s, "b", {proto::FileOffer{tid, "x", 10}});
  });
  EXPECT_EQ(notices(events), std::vector<std::string>{"unavailable"});
  const auto sent = host.take_ctl();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::FileDecline>(sent[0].second.body).reason, proto::DeclineReason::Busy);
}

TEST_F(FilesTest, AutomaticAcceptanceUpToItsSize) {
  struct Case {
    std::uint64_t auto_accept, size;
    bool accepted;
  };
  // The limit is inclusive: 1,000 bytes pass at 1,000 and 1,001 do not. A limit of 0 turns
  // automatic acceptance off, as even one byte exceeds it.
  for (const Case& c : {Case{1000, 1000, true}, Case{1000, 1001, false}, Case{0, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.auto_accept) + " / " + std::to_string(c.size));
    FilesModule m(receive(c.auto_accept));
    ModuleFakeHost host("b");
    host.peers["a"];
    proto::Uuid tid;
    tid.bytes[0] = 1;
    auto events = run(m, host, [&](FilesModule& f, auto& s) {
      f.on_ctl(s, "a", {proto::FileOffer{tid, "x.txt", c.size}});
    });
    const auto sent = host.take_ctl();
    EXPECT_EQ(sent.size(), c.accepted ? 1u : 0u);
    if (c.accepted) EXPECT_TRUE(std::holds_alternative<proto::FileAccept>(sent[0].second.body));
    const bool waiting = std::any_of(events.begin(), events.end(), [](const ModulePayload& e) {
      return std::holds_alternative<FilesEvent::OfferWaiting>(as_files(e)->value);
    });
    EXPECT_TRUE(waiting);  // reported in both cases; an accepted one has moved on already
    EXPECT_EQ(m.incoming()->find(tid)->state.kind,
              c.accepted ? StateKind::Accepted : StateKind::Offered);
  }
}

// Control messages and file frames travel on separate channels, so file.done can overtake the
// data. It is parked until the last byte is there, and a second one for the same transfer is
// ignored.
TEST_F(FilesTest, AnEarlyDoneWaitsForTheLastFrameAndTheFirstOneStays) {
  FilesModule m(receive());
  ModuleFakeHost host("b");
  host.peers["a"];
  std::vector<std::uint8_t> content(20'000);
  // The period of 251 does not divide the chunk size: the second chunk starts with 69, not 0, so
  // chunks swapped or written at a wrong offset would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  proto::Uuid tid;
  tid.bytes[0] = 2;
  run(m, host, [&](FilesModule& f, auto& s) {
    f.on_ctl(s, "a", {proto::FileOffer{tid, "sub/notes:v1.txt", 20'000}});
  });
  run(m, host,
      [&](FilesModule& f, auto& s) { f.on_command(s, files_command(files_cmd::Accept{tid})); });
  host.take_ctl();
  crypto::Digest wrong{};
  run(m, host, [&](FilesModule& f, auto& s) {
    f.on_ctl(s, "a", {proto::FileDone{tid, crypto::sha256(content)}});
  });
  // Had this digest replaced the parked one, the finished file would fail its check instead of
  // ending as Done.
  run(m, host, [&](FilesModule& f, auto& s) { f.on_ctl(s, "a", {proto::FileDone{tid, wrong}}); });
  EXPECT_EQ(m.parked_count(), 1u);
  EXPECT_EQ(m.incoming()->find(tid)->state.kind, StateKind::Accepted);

  std::vector<ModulePayload> events;
  // 20,000 bytes make two frames, 16,384 and 3,616 bytes. The events of the second replace those
  // of the first, so the list read below stems from the frame that completes the file.
  for (std::uint32_t seq = 0; seq < 2; ++seq) {
    const auto from = content.begin() + seq * 16'384;
    const auto to = seq == 0 ? from + 16'384 : content.end();
    auto frame = proto::FileChannelFrame::encode(
        tid, seq, std::span(&*from, static_cast<std::size_t>(to - from)));
    events = run(m, host, [&](FilesModule& f, auto& s) { f.on_channel_data(s, "a", *frame); });
  }
  auto list = last_list(events);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->at(0).state.kind, StateKind::Done);
  ASSERT_TRUE(list->at(0).saved_as);
  const fs::path saved = *list->at(0).saved_as;
  EXPECT_EQ(saved.parent_path(), dir / "in");
  // The folder part of the offered name is dropped and the colon becomes an underscore, so the
  // sender cannot choose a place outside the receive folder.
  EXPECT_EQ(saved.filename(), "notes_v1.txt");
  std::ifstream in(saved, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  EXPECT_EQ(got, content);
  // The parked entry is used up with the transfer and does not pile up over a session.
  EXPECT_EQ(m.parked_count(), 0u);
}

// A file whose downloaded-file mark could not be set is stored all the same,
// and its line says so; the session's modules name the call's room as origin.
TEST_F(FilesTest, ReceivedFilesAreMarkedWithTheirOrigin) {
  // Stands for a file system without extended attributes: each mark fails with ENOTSUP.
  struct FailingMarks final : files::FileMarks {
    tavro::support::Result<void, files::IoError> mark_downloaded(const fs::path&) override {
      return tavro::support::err(files::IoError::from_errno(ENOTSUP, "mark a received file"));
    }
  };
  const std::vector<std::uint8_t> content(1'000, 7);
  // Offered, accepted, sent in one frame and done; the transfer's last line.
  auto receive_one = [&](FilesModule& m, std::uint8_t id) {
    ModuleFakeHost host("b");
    host.peers["a"];
    proto::Uuid tid;
    tid.bytes[0] = id;
    run(m, host, [&](FilesModule& f, auto& s) {
      f.on_ctl(s, "a", {proto::FileOffer{tid, "notes.txt", content.size()}});
    });
    run(m, host,
        [&](FilesModule& f, auto& s) { f.on_command(s, files_command(files_cmd::Accept{tid})); });
    auto frame = proto::FileChannelFrame::encode(tid, 0, std::span(content));
    run(m, host, [&](FilesModule& f, auto& s) { f.on_channel_data(s, "a", *frame); });
    // Here file.done comes after the data, so the transfer ends in this step and its last list is
    // among these events.
    auto events = run(m, host, [&](FilesModule& f, auto& s) {
      f.on_ctl(s, "a", {proto::FileDone{tid, crypto::sha256(content)}});
    });
    auto list = last_list(events);
    EXPECT_TRUE(list && list->size() == 1);
    return list ? list->at(0) : TransferView{};
  };

  auto failing = receive();
  failing.config.marks = std::make_shared<FailingMarks>();
  FilesModule unmarked(failing);
  const auto line = receive_one(unmarked, 1);
  EXPECT_EQ(line.state.kind, StateKind::Done);
  ASSERT_TRUE(line.saved_as);
  EXPECT_TRUE(fs::exists(*line.saved_as)) << "stored all the same";
  EXPECT_TRUE(line.mark_failed);

  auto modules = feature_modules(core::FileSettings{(dir / "in").string(), 1ULL << 31, 0},
                                 "qev:room/ABCDEFGHJKMN");
  // The reference points into the modules object, which must outlive it. The cast throws if the
  // transfers module is of another type.
  auto& marked = dynamic_cast<FilesModule&>(*modules.transfers);
  const auto second = receive_one(marked, 2);
  ASSERT_TRUE(second.saved_as);
  char origin[64] = {};
  // The attribute value comes back without a terminating zero, so the returned length decides how
  // much is compared below.
  const ssize_t n =
      ::getxattr(second.saved_as->c_str(), "user.xdg.origin.url", origin, sizeof origin);
  // Whether marks work depends on the file system under the temporary folder. Where they don't,
  // the origin cannot be checked and the test is skipped rather than failed.
  if (second.mark_failed) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(std::string(origin, n > 0 ? static_cast<std::size_t>(n) : 0), "qev:room/ABCDEFGHJKMN");
}

TEST_F(FilesTest, MalformedFramesLeaveNoTrace) {
  FilesModule m(receive());
  ModuleFakeHost host("b");
  host.peers["a"];
  proto::Uuid tid;
  tid.bytes[0] = 3;
  run(m, host, [&](FilesModule& f, auto& s) {
    f.on_ctl(s, "a", {proto::FileOffer{tid, "f", 100}});
  });
  run(m, host,
      [&](FilesModule& f, auto& s) { f.on_command(s, files_command(files_cmd::Accept{tid})); });
  // A header that is valid by itself: version 1, the transfer's id and sequence number 0. The bad
  // frames are derived from it so that each has one thing wrong.
  ModuleBytes header(21, 0);
  header[0] = 1;
  std::copy(tid.bytes.begin(), tid.bytes.end(), header.begin() + 1);
  ModuleBytes version2 = header;
  version2[0] = 2;
  // One byte of data makes the version the sole reason to reject this frame.
  version2.push_back(7);
  // An empty frame, a wrong version and a header one byte short cannot be tied to a transfer, so
  // they yield no event and leave the accepted transfer as it was.
  for (const ModuleBytes& bad :
       {ModuleBytes{}, version2, ModuleBytes(header.begin(), header.begin() + 20)}) {
    EXPECT_TRUE(
        run(m, host, [&](FilesModule& f, auto& s) { f.on_channel_data(s, "a", bad); }).empty());
    EXPECT_EQ(m.incoming()->find(tid)->state.kind, StateKind::Accepted);
  }
  // A header alone is a frame without data, which ends the transfer.
  run(m, host, [&](FilesModule& f, auto& s) { f.on_channel_data(s, "a", header); });
  EXPECT_EQ(m.incoming()->find(tid)->state.kind, StateKind::Failed);
}

// The module sends to and receives from the same peer here, so one notice has to end both
// directions and drop the peer's token bucket.
TEST_F(FilesTest, APeerThatLeavesOrClosesItsFileChannelEndsItsTransfers) {
  for (const PeerNotice& gone : {PeerNotice{"b", notice::PeerLeft{}},
                                 PeerNotice{"b", notice::ChannelState{false, ChannelKind::File}}}) {
    SCOPED_TRACE(gone.peer_left() ? "left" : "file channel closed");
    FilesModule m(receive());
    ModuleFakeHost host("a");
    // 1 MiB is 64 chunks and the first burst stops at 63, so this transfer is still running when
    // the peer goes.
    const auto tid = offer_accepted(m, host, 1 << 20);
    EXPECT_TRUE(m.has_bucket("b"));
    proto::Uuid in_tid;
    in_tid.bytes[0] = 4;
    run(m, host, [&](FilesModule& f, auto& s) {
      f.on_ctl(s, "b", {proto::FileOffer{in_tid, "g", 100}});
    });
    run(m, host, [&](FilesModule& f, auto& s) {
      f.on_command(s, files_command(files_cmd::Accept{in_tid}));
    });

    auto events = run(m, host, [&](FilesModule& f, auto& s) { f.on_peer_notice(s, gone); });
    EXPECT_FALSE(m.has_bucket("b"));
    auto list = last_list(events);
    ASSERT_TRUE(list && list->size() == 2);
    EXPECT_EQ(list->at(0).state.kind, StateKind::PeerLeft);  // incoming first
    EXPECT_EQ(list->at(1).tid, tid);
    EXPECT_EQ(list->at(1).state.kind, StateKind::PeerLeft);
    // The folder may be absent or empty; either way nothing of the unfinished file is left.
    EXPECT_FALSE(fs::exists(dir / "in") && !fs::is_empty(dir / "in")) << "no partial file stays";
  }
}

// Two modules wired back to back: control messages both ways, file frames
// from a to b and the hand-over reports back to a.
TEST_F(FilesTest, TwoModulesMoveAFolderArchiveIntact) {
  fs::create_directories(dir / "out" / "folder" / "sub");
  std::ofstream(dir / "out" / "folder" / "sub" / "a.txt") << std::string(100'000, 'q');
  std::ofstream(dir / "out" / "folder" / "b.txt") << "bee";
  auto made = prepare_offer_files(dir / "out" / "folder", dir / "tmp", 1ULL << 30);
  ASSERT_TRUE(made);
  std::optional<files_cmd::Offer> prepared = std::move(made).value();
  const fs::path archive = prepared->source->path;
  EXPECT_TRUE(fs::exists(archive));

  // The receiver's automatic limit of 1 GiB lets the archive through without a command, so the
  // loop below has to carry messages and nothing else.
  FilesModule a(std::nullopt), b(receive(1ULL << 30));
  ModuleFakeHost ha("a"), hb("b");
  ha.peers["b"].caps = receiver_caps();
  hb.peers["a"];
  run(a, ha, [&](FilesModule& f, auto& s) { f.on_command(s, files_command(*prepared)); });
  // The offer keeps the temporary archive alive. Were the test to hold on to its copy, the archive
  // would outlast the sender's records and the last check would fail.
  prepared.reset();
  std::vector<ModulePayload> b_events;
  for (int round = 0; round < 200; ++round) {
    // Control messages go first in a round. A file.done caused by this round's reports is
    // delivered in the next, after the frames it closes.
    for (auto& [peer, m] : ha.take_ctl())
      for (auto& e : run(b, hb, [&](FilesModule&f, auto&s) { f.on_ctl(s, "a", m); }))
        b_events.push_back(e);
    // The batch is moved out before the loop because a report runs the sender, which may add
    // frames to the same list and invalidate the iteration. New frames wait for the next round.
    for (auto& [peer, frame] : std::exchange(ha.frames, {})) {
      proto::Uuid tid;
      std::copy(frame.begin() + 1, frame.begin() + 17, tid.bytes.begin());
      // The report wants the data size, so the 21 header bytes are taken off.
      const std::uint64_t payload = frame.size() - 21;
      for (auto& e : run(b, hb, [&](FilesModule&f, auto&s) { f.on_channel_data(s, "a", frame); }))
        b_events.push_back(e);
      run(a, ha, [&](FilesModule& f, auto& s) {
        f.on_peer_notice(s, {"b", notice::TransferReport{tid.bytes, payload, 1}});
      });
    }
    for (auto& [peer, m] : hb.take_ctl())
      run(a, ha, [&](FilesModule& f, auto& s) { f.on_ctl(s, "b", m); });
    // The clock must move for the bucket to refill. 200 rounds of 10 ms give the transfer two
    // seconds of host time without real waiting.
    ha.time += 10 * kMs;
    hb.time += 10 * kMs;
    run(a, ha, [](FilesModule& f, auto& s) { f.on_tick(s); });
  }
  auto list = last_list(b_events);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->at(0).state.kind, StateKind::Done);
  ASSERT_TRUE(list->at(0).saved_as);
  EXPECT_EQ(list->at(0).saved_as->filename(), "folder.zip");
  EXPECT_FALSE(fs::exists(archive)) << "the temporary archive goes once every record ended";
}

}  // namespace
}  // namespace qev::engine::testing
