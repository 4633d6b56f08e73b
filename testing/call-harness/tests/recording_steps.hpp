#pragma once
// Steps of a recorded call shared by the end-to-end programs: audio that
// keeps coming, the guard of a consent command, one consented recording,
// its session manifest and a voice it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qev/call_harness/harness.hpp"

namespace qev::call_harness {

// Waits until `m` receives more audio from `peer` than at the first reading.
inline bool audio_grows(Peer& m, const std::string& peer) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::int64_t first = -1;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = m.audio_from(peer);
    if (first < 0)
      first = now;
    else if (now > first)
      return true;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << m.name() << " reads " << first << " then " << m.audio_from(peer)
                << " audio packets from " << peer;
  return false;
}

// The guard a page sends with a consent command: the call it saw.
inline nlohmann::json consent_guard(Peer& p) {
  const auto s = p.snapshot();
  return nlohmann::json{{"expectedCall", s["me"]["id"]},
                        {"expectedCallGeneration", s["callGeneration"]}};
}

// A asks for consent once (a participant whose control channel is not open
// yet is asked as soon as it is), B consents and A records: the round, or ""
// after a failure.
inline std::string consented_recording(Peer& a, const std::vector<Peer*>& others) {
  const auto asked = [](const nlohmann::json& s) {
    return s["recordingConsent"].is_object() && s["recordingConsent"]["localNeedsAnswer"] == true;
  };
  if (a.request("command start_recording_consent " + consent_guard(a).dump()) != "ok") {
    ADD_FAILURE() << "the start was refused";
    return "";
  }
  const bool reached = std::all_of(others.begin(), others.end(),
                                   [&](Peer* o) { return o->wait_snapshot(asked, 25s); });
  if (!reached) {
    for (Peer* o : others)
      ADD_FAILURE() << o->snapshot()["recordingConsent"].dump() << " at A "
                    << a.snapshot()["recordingConsent"].dump();
    return "";
  }
  const auto round = others[0]->snapshot()["recordingConsent"]["round"].get<std::string>();
  bool answered = true;
  for (Peer* o : others) {
    auto answer = consent_guard(*o);
    answer["round"] = round;
    answer["accept"] = true;
    answered = answered && o->request("command respond_recording_consent " + answer.dump()) == "ok";
  }
  if (!answered || !a.wait_snapshot([](const nlohmann::json& s) {
        return !s["meetingRecordings"].empty() && s["meetingRecordings"][0]["state"] == "recording";
      })) {
    ADD_FAILURE() << a.snapshot()["recordingConsent"].dump()
                  << a.snapshot()["meetingRecordings"].dump();
    return "";
  }
  return round;
}

inline std::string consented_recording(Peer& a, Peer& b) {
  return consented_recording(a, {&b});
}

// The session manifest of a recording folder once it reaches `stage`, or
// the last one read (null when none could be) after `limit`.
inline nlohmann::json manifest_at(const std::filesystem::path& folder, const std::string& stage,
                                  std::chrono::milliseconds limit = 30s) {
  nlohmann::json manifest;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(folder / "session.json");
    manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_object() && manifest["stage"] == stage) break;
    std::this_thread::sleep_for(100ms);
  }
  return manifest.is_object() ? manifest : nullptr;
}

// Waits until the recording in `folder` has a track of `participant`: the
// recorder took that voice, so the recording has audio to hand off.
inline bool records_voice_of(const std::filesystem::path& folder, const std::string& participant,
                             std::chrono::milliseconds limit = 30s) {
  nlohmann::json tracks;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(folder / "session.json");
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_object() && manifest.contains("tracks") && manifest["tracks"].is_array()) {
      tracks = manifest["tracks"];
      for (const auto& t : tracks)
        if (t.is_object() && t.contains("participant") && t["participant"] == participant)
          return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no track of " << participant << " in " << folder << ": " << tracks.dump();
  return false;
}

}  // namespace qev::call_harness
