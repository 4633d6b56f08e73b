#pragma once
// A recordings folder and a suite container under the test's HOME, and the
// files of a captured session: WAV tracks in our writer's header, small MP4s
// made once with gst-launch, and a kept chat file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qev/app/recording/session_folder.hpp"

namespace qev::app::recording::test {

namespace fs = std::filesystem;

inline constexpr std::string_view kCallId = "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162";

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A PCM WAV of `samples` frames of a rising ramp.
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, std::uint32_t samples) {
  const std::uint32_t data = samples * channels * 2;
  std::string out;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < samples * channels; ++i) u16(static_cast<std::uint16_t>(i * 37));
  return out;
}

// An MP4 of a few frames, made once per program with GStreamer's tools.
inline const std::string& mp4_bytes(int which) {
  static std::string made[2];
  if (made[which].empty()) {
    const fs::path file = fs::temp_directory_path() / ("qev-fixture-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(which) + ".mp4");
    const std::string command =
        "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(3 + which) +
        " ! video/x-raw,width=64,height=48 ! openh264enc ! h264parse ! mp4mux ! filesink "
        "location=" +
        file.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    made[which] = read_bytes(file);
    fs::remove(file);
  }
  return made[which];
}

struct Place {
  fs::path home = [] {
    const char* h = std::getenv("HOME");
    std::string pattern = std::string(h ? h : "/tmp") + "/qev-handoff-XXXXXX";
    return fs::path(::mkdtemp(pattern.data()));
  }();
  fs::path data = home / "data";
  fs::path recordings = recordings_folder(data);
  fs::path container = home / "container";
  fs::path folder = recordings / kCallId;
  fs::path package = container / "handoff" / "call" / kCallId;

  Place() { fs::create_directories(container); }
  ~Place() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Two WAV tracks (1 s and 0.5 s), a kept file, two MP4s and a chat message
  // that names the kept file, at stage `captured` with two recipients.
  SessionRecord captured() const {
    auto s = SessionRecord::started(std::string(kCallId), "2026-12-17T21:00:00.000Z", "room",
                                    {std::string(32, 'b')});
    s.tracks = {{"track-01.wav", std::string(32, 'a'), std::string(32, 'a'), "Ada", true},
                {"track-02.wav", std::string(32, 'b'), std::string(32, 'b'), "Bo", false}};
    s.stage = forms::SessionStage::Captured;
    s.duration_ms = 1000;
    s.dropped_chunks = 3;
    s.videos = {{"video/share-01.mp4", "Ada", "2026-12-17T21:00:01.000Z"},
                {"video/share-02.mp4", "Bo", "2026-12-17T21:00:02.000Z"}};
    forms::CallChatMessage m;
    m.id = "m1";
    m.timestamp_ms = 5000;  // beyond the recording: clamped to its length
    m.sent_at = "2026-12-17T21:00:05.000Z";
    m.sender_id = std::string(32, 'b');
    m.sender_name = "Bo";
    m.text = "notes.txt";
    m.attachments = {{"context/f1/notes.txt", "f1", "notes.txt", std::nullopt, 5}};
    s.chat = {m};
    s.recipients = {{"identity-of-bo", "Bo", false}};
    return s;
  }
  void write(const SessionRecord& s) const {
    fs::create_directories(folder);
    ASSERT_TRUE(write_session_json(s, folder));
    write_bytes(folder / "track-01.wav", wav_bytes(16000, 1, 16000));
    write_bytes(folder / "track-02.wav", wav_bytes(16000, 1, 8000));
    write_bytes(folder / "context/f1/notes.txt", "hello");
    write_bytes(folder / "video/share-01.mp4", mp4_bytes(0));
    write_bytes(folder / "video/share-02.mp4", mp4_bytes(1));
  }
  SessionRecord manifest() const { return read_session_json(folder).value(); }
};

}  // namespace qev::app::recording::test
