// Files between two sessions of one call over the loopback signaling server
// and real WebRTC: a small file accepted automatically, a 50 MiB file and a
// folder (with a FIFO and a link inside) accepted by hand and received with
// their digests under safe names, and no partial file after a cancel midway
// or a sender that leaves. The transfer rate and the process's CPU time of
// the 50 MiB file are printed, not checked.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "qev/engine/files_module.hpp"
#include "room_fixture.hpp"

namespace qev::engine::testing {
namespace {

namespace fs = std::filesystem;
using files::StateKind;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_random(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

crypto::Digest digest_of(const fs::path& p) {
  crypto::Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()),
                       static_cast<std::size_t>(in.gcount())));
  }
  return h.finish();
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The transfer lists and waiting offers a member's files module reports.
struct FilesWatch {
  Member& m;

  // Waits for an offer that waits for an answer; its transfer id.
  std::optional<proto::Uuid> offer_waiting(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto e = next(until))
      if (const auto* w = std::get_if<FilesEvent::OfferWaiting>(&e->value)) return w->tid;
    return std::nullopt;
  }
  // Waits until the line of `tid` satisfies `pred`.
  std::optional<TransferView> line_where(const proto::Uuid& tid,
                                         const std::function<bool(const TransferView&)>& pred,
                                         std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto e = next(until))
      if (const auto* t = std::get_if<FilesEvent::Transfers>(&e->value))
        for (const auto& line : t->list)
          if (line.tid == tid && pred(line)) return line;
    return std::nullopt;
  }
  std::shared_ptr<const FilesEvent> next(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      auto e = m.events->next_of<ev::Files>(left);
      if (!e) return nullptr;
      if (auto f = std::dynamic_pointer_cast<const FilesEvent>(e->event)) return f;
    }
  }
};

bool is_state(const TransferView& v, StateKind k) {
  return v.state.kind == k;
}

struct FilesCall : ::testing::Test {
  void SetUp() override {
    root = fs::temp_directory_path() / ("qev-files-call-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "picked");
  }
  void TearDown() override { fs::remove_all(root); }

  Member join(Room& room, const char* name, std::uint64_t auto_accept) {
    return room.join(name, [&](SessionConfig& c) {
      c.files = core::FileSettings{(root / name).string(), 1ULL << 30, auto_accept};
      c.max_file_bytes = 1ULL << 30;
    });
  }
  files_cmd::Offer prepare(const fs::path& p) {
    auto made = prepare_offer_files(p, root / "tmp", 1ULL << 30);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return std::move(made).value();
  }
  void offer(Member& m, const files_cmd::Offer& o) {
    m.started->handle.send(cmd::Files{files_command(o)});
  }
  void answer(Member& m, FilesRequest::Value v) {
    m.started->handle.send(cmd::Files{files_command(std::move(v))});
  }

  fs::path root;
};

TEST_F(FilesCall, FilesAndAFolderArriveIntactAndNothingPartialStays) {
  Room room;
  Member a = join(room, "Ada", 0), b = join(room, "Bo", 1 << 20);
  ASSERT_TRUE(connects(a, {b.id()}));
  ASSERT_TRUE(connects(b, {a.id()}));
  ASSERT_TRUE(hellos_exchanged(a, b));
  FilesWatch wb{b};
  const fs::path inbox = root / "Bo";

  // Up to 1 MiB is taken without asking.
  write_random(root / "picked" / "small.bin", 1 << 20, 1);
  const auto small = prepare(root / "picked" / "small.bin");
  offer(a, small);
  auto small_tid = wb.offer_waiting();
  ASSERT_TRUE(small_tid);
  auto done =
      wb.line_where(*small_tid, [](const TransferView& v) { return is_state(v, StateKind::Done); });
  ASSERT_TRUE(done && done->saved_as);
  EXPECT_EQ(digest_of(*done->saved_as), small.digest);

  // 50 MiB, accepted by hand; the rate against the 8 MiB/s bucket.
  write_random(root / "picked" / "big file?.bin", 50ULL << 20, 2);
  const auto big = prepare(root / "picked" / "big file?.bin");
  // The call's own media cost, to tell the transfer's share of the CPU apart.
  const double idle_before = cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double idle_per_second = (cpu_seconds() - idle_before) / 2.0;
  offer(a, big);
  auto big_tid = wb.offer_waiting();
  ASSERT_TRUE(big_tid);
  const auto started = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();
  answer(b, files_cmd::Accept{*big_tid});
  done = wb.line_where(
      *big_tid, [](const TransferView& v) { return v.state.final(); }, 120s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;
  ASSERT_TRUE(done);
  ASSERT_EQ(done->state.kind, StateKind::Done)
      << files::state_word(done->state) << ", failure "
      << static_cast<int>(done->state.failure.kind) << " got " << done->state.failure.got
      << " expected " << done->state.failure.expected << " received "
      << done->state.failure.received << " after " << done->bytes << " bytes";
  ASSERT_TRUE(done->saved_as);
  EXPECT_EQ(done->saved_as->parent_path(), inbox);
  EXPECT_EQ(done->saved_as->filename(), "big file_.bin");
  EXPECT_EQ(digest_of(*done->saved_as), big.digest);
  const double rate = 50.0 / seconds;
  std::printf(
      "50 MiB in %.2f s: %.2f MiB/s (%.0f %% of 8 MiB/s), process CPU %.2f s (%.0f %% of one core; "
      "the call "
      "without a transfer takes %.0f %%)\n",
      seconds, rate, rate / 8.0 * 100.0, cpu, cpu / seconds * 100.0, idle_per_second * 100.0);
  RecordProperty("file_rate_mib_s", std::to_string(rate));
  RecordProperty("file_cpu_s", std::to_string(cpu));

  // A folder with a FIFO and a link inside: sent as its archive, without either.
  const fs::path folder = root / "picked" / "Fotos";
  fs::create_directories(folder / "innen");
  write_random(folder / "innen" / "bild.raw", 300'000, 3);
  std::ofstream(folder / "liesmich.txt") << "Hallo";
  ASSERT_EQ(::mkfifo((folder / "rohr").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", folder / "verweis");
  const auto archive = prepare(folder);
  offer(a, archive);
  auto folder_tid = wb.offer_waiting();
  ASSERT_TRUE(folder_tid);
  answer(b, files_cmd::Accept{*folder_tid});
  done = wb.line_where(*folder_tid, [](const TransferView& v) { return v.state.final(); });
  ASSERT_TRUE(done && done->saved_as);
  EXPECT_EQ(done->state.kind, StateKind::Done);
  EXPECT_EQ(done->saved_as->filename(), "Fotos.zip");
  EXPECT_EQ(digest_of(*done->saved_as), archive.digest);

  // Cancelled by the sender midway: nothing partial stays.
  const auto before = entries(inbox);
  offer(a, big);
  auto cancelled_tid = wb.offer_waiting();
  ASSERT_TRUE(cancelled_tid);
  answer(b, files_cmd::Accept{*cancelled_tid});
  ASSERT_TRUE(
      wb.line_where(*cancelled_tid, [](const TransferView& v) { return v.bytes > (5 << 20); }));
  answer(a, files_cmd::Cancel{*cancelled_tid});
  auto ended = wb.line_where(*cancelled_tid, [](const TransferView& v) { return v.state.final(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state.kind, StateKind::Cancelled);
  EXPECT_EQ(entries(inbox), before);

  // The sender leaves midway: nothing partial stays either.
  offer(a, big);
  auto left_tid = wb.offer_waiting();
  ASSERT_TRUE(left_tid);
  answer(b, files_cmd::Accept{*left_tid});
  ASSERT_TRUE(wb.line_where(*left_tid, [](const TransferView& v) { return v.bytes > (5 << 20); }));
  room.leave(a);
  ended = wb.line_where(*left_tid, [](const TransferView& v) { return v.state.final(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state.kind, StateKind::PeerLeft);
  EXPECT_EQ(entries(inbox), before);
  room.leave(b);
}

}  // namespace
}  // namespace qev::engine::testing
