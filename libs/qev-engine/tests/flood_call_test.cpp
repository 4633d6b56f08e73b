// A misbehaving session floods a peer with file frames of no transfer, with
// annotation packets and input frames far beyond their rates, straight onto
// its data channels: the victim keeps what it holds bounded (no file, at most 64
// strokes of the sender) and goes on with its other peer's chat and files.
#include <filesystem>
#include <fstream>
#include <set>

#include "qev/engine/annotation_module.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/engine/share_module.hpp"
#include "room_fixture.hpp"

namespace qev::engine::testing {
namespace {

namespace fs = std::filesystem;

// Sends on the raw channel of `from`'s connection to `to` while the channel
// has less than 2 MiB queued; gives the bytes sent. The pace is the victim's:
// the limit only bounds a hang, a loaded machine takes a minute for 40 MiB.
std::uint64_t flood(Room& room, Member& from, const std::string& to, ChannelKind kind,
                    const std::function<ModuleBytes(std::uint64_t)>& make, std::uint64_t count) {
  auto connection = from.links->connection(to);
  if (!connection) return 0;
  std::uint64_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 180s;
  for (std::uint64_t i = 0; i < count && std::chrono::steady_clock::now() < until;) {
    auto buffered = connection->buffered_amount(kind);
    if (!buffered.ok() || connection->channel_state(kind) != rtc::DataChannelState::Open) break;
    if (*buffered > (2u << 20)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const ModuleBytes bytes = make(i);
    if (!connection->send(kind, bytes, true).ok()) break;
    sent += bytes.size();
    ++i;
  }
  (void)room;
  return sent;
}

TEST(FloodCall, AFloodingPeerIsBoundedAndTheOtherPeerGoesOn) {
  const fs::path root =
      fs::temp_directory_path() / ("qev-flood-call-" + std::to_string(::getpid()));
  fs::remove_all(root);
  Room room;
  auto with_files = [&](const char* name) {
    return [&, name](SessionConfig& c) {
      c.files = core::FileSettings{(root / name).string(), 1ULL << 30, 1ULL << 30};
    };
  };
  Member a = room.join("Ada", with_files("Ada")), b = room.join("Bo", with_files("Bo")),
         m = room.join("Mallory", with_files("Mallory"));
  ASSERT_TRUE(connects(a, {b.id(), m.id()}));
  ASSERT_TRUE(connects(b, {a.id(), m.id()}));
  ASSERT_TRUE(connects(m, {a.id(), b.id()}));
  ASSERT_TRUE(hellos_exchanged(a, b));
  // Ada annotates Mallory's (pretended) share, so that Mallory's packets are read.
  a.started->handle.send(cmd::Annotation{annotation_command(annotation_cmd::SetTarget{m.id(), 1})});

  // 40 MiB of file frames for a transfer nobody offered.
  proto::Uuid tid;
  tid.bytes[3] = 0x5a;
  std::vector<std::uint8_t> chunk(16'384, 0xee);
  const auto file_bytes = flood(
      room, m, a.id(), ChannelKind::File,
      [&](std::uint64_t i) {
        return *proto::FileChannelFrame::encode(tid, static_cast<std::uint32_t>(i), chunk);
      },
      2560);
  EXPECT_GT(file_bytes, 20ull << 20);

  // Stroke packets far beyond one per 20 ms, each for a new stroke.
  flood(
      room, m, a.id(), ChannelKind::Ptr,
      [](std::uint64_t i) {
        proto::Stroke s{static_cast<std::uint32_t>(i), 0, {{1, 2}, {3, 4}}};
        return *proto::AnnotationPacket{s}.encode();
      },
      20'000);

  // Input frames on the Control channel that no grant asked for.
  flood(
      room, m, a.id(), ChannelKind::Control,
      [](std::uint64_t i) {
        proto::ControlInputFrame f;
        f.shareId = 1;
        f.generation = 1;
        f.sequence = i + 1;
        f.input.kind = proto::ControlInputKind::MouseMove;
        f.input.x = 0.5;
        f.input.y = 0.5;
        const auto text = *f.encode();
        return ModuleBytes(text.begin(), text.end());
      },
      20'000);

  // Ada still takes Bo's chat and a file from Bo.
  say(b, "noch da?");
  ASSERT_TRUE(chat_holds(a, {{b.id(), "noch da?"}}));
  fs::create_directories(root / "picked");
  std::ofstream(root / "picked" / "brief.txt") << std::string(200'000, 'x');
  auto prepared = prepare_offer_files(root / "picked" / "brief.txt", root / "tmp", 1ULL << 30);
  ASSERT_TRUE(prepared);
  b.started->handle.send(cmd::Files{files_command(*prepared)});

  bool received = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!received && std::chrono::steady_clock::now() < until) {
    auto e = a.events->next_of<ev::Files>(1s);
    if (!e) continue;
    if (const auto* t =
            std::get_if<FilesEvent::Transfers>(&dynamic_cast<const FilesEvent&>(*e->event).value))
      for (const auto& line : t->list)
        if (line.incoming && line.sender == b.id() && line.state.kind == files::StateKind::Done)
          received = true;
  }
  // Everything Ada reported so far, the flood included.
  std::set<std::uint32_t> strokes_from_m;
  for (const auto& e : a.events->seen_) {
    if (const auto* sh = std::get_if<ev::Share>(&e)) {
      EXPECT_FALSE(std::holds_alternative<ShareEvent::RemoteInput>(
          dynamic_cast<const ShareEvent&>(*sh->event).value))
          << "no input without a grant";
    } else if (const auto* an = std::get_if<ev::Annotation>(&e)) {
      const auto& v = dynamic_cast<const AnnotationEvent&>(*an->event).value;
      if (const auto* p = std::get_if<AnnotationEvent::StrokePointsAdded>(&v);
          p && p->participant == m.id())
        strokes_from_m.insert(p->stroke);
    } else if (const auto* f = std::get_if<ev::Files>(&e)) {
      if (const auto* t =
              std::get_if<FilesEvent::Transfers>(&dynamic_cast<const FilesEvent&>(*f->event).value))
        for (const auto& line : t->list)
          EXPECT_NE(line.tid, tid) << "no transfer comes of frames nobody offered";
    }
  }
  EXPECT_TRUE(received) << "Bo's file reaches Ada during the flood";
  EXPECT_GT(strokes_from_m.size(), 0u) << "the packets were read";
  EXPECT_LE(strokes_from_m.size(), kStrokesKept);
  // The flood was refused by the rate windows, and Mallory's frames left no file behind.
  EXPECT_GT((*a.started->handle.counters())[5].load(), 0u);
  for (const auto& entry : fs::directory_iterator(root / "Ada"))
    EXPECT_EQ(entry.path().filename(), "brief.txt") << "only Bo's file";

  room.leave(m);
  room.leave(b);
  room.leave(a);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qev::engine::testing
