// A session as the feature modules see it, with peers whose channels, hellos
// and File-channel backlog a test sets, and a record of what was sent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qev/engine/modules.hpp"

namespace qev::engine::testing {

// Answers a module's host calls from public fields that a test sets, and records what the module
// sends instead of delivering it. An id in the peers map counts as a live peer, and the queries
// about a peer read that entry's flags and values. Sent actions collect in one list and file
// frames in another; take_ctl() and take_data() drain their matches from the first, so a test can
// check one step at a time. run() below gives a module a step on this host and hands back the
// events of that step.
class ModuleFakeHost final : public ModuleHost {
 public:
  struct Peer {
    bool ctl = true;
    std::optional<std::string> name;
    std::optional<proto::Caps> caps;
    bool ptr = true, file = true, control = true;
    std::optional<std::uint64_t> buffered = 0;  // on the File channel
    // SIZE_MAX means no limit and is not counted down. With 2, two frames are recorded and the
    // third comes back to the caller.
    std::size_t frame_room = SIZE_MAX;          // file frames it takes before giving them back
  };
  struct Sent {
    std::string peer;
    PeerAction action;
  };

  explicit ModuleFakeHost(std::string own) : own_(std::move(own)) {}

  session::SessionTime now() const override { return time; }
  const std::string& local_id() const override { return own_; }
  // The ids come out sorted, since they are the keys of a std::map; a peer with a closed Ctl
  // channel is included.
  std::vector<std::string> live_peers() const override {
    std::vector<std::string> out;
    for (const auto& [id, p] : peers) out.push_back(id);
    return out;
  }
  std::vector<std::string> ctl_peers() const override {
    std::vector<std::string> out;
    for (const auto& [id, p] : peers)
      if (p.ctl) out.push_back(id);
    return out;
  }
  bool channel_open(const std::string& peer, ChannelKind kind) const override {
    auto it = peers.find(peer);
    if (it == peers.end()) return false;
    switch (kind) {
      case ChannelKind::Ctl:
        return it->second.ctl;
      case ChannelKind::Ptr:
        return it->second.ptr;
      case ChannelKind::File:
        return it->second.file;
      case ChannelKind::Control:
        return it->second.control;
    }
    return false;
  }
  std::optional<proto::Caps> peer_caps(const std::string& peer) const override {
    auto it = peers.find(peer);
    // An unknown peer and a peer whose hello is not known give the same empty result.
    return it == peers.end() ? std::nullopt : it->second.caps;
  }
  bool control_allowed() const override { return control; }
  std::optional<std::string> display_name(const std::string& peer) const override {
    auto it = peers.find(peer);
    return it == peers.end() ? std::nullopt : it->second.name;
  }
  std::shared_ptr<rtc::RtcPeer> peer_connection(const std::string&) const override {
    return nullptr;
  }
  std::optional<std::uint64_t> file_buffered(const std::string& peer) const override {
    auto it = peers.find(peer);
    return it == peers.end() ? std::nullopt : it->second.buffered;
  }
  std::shared_ptr<rtc::RtcFactory> rtc_factory() const override { return nullptr; }
  std::shared_ptr<LocalMedia> local_audio() const override { return nullptr; }
  void send(const std::string& peer, PeerAction action) override {
    // An action for an id that is not in the map is dropped silently. The channel flags are not
    // looked at here, so a module that sends on a closed channel still shows up in the record.
    if (peers.count(peer)) sent.push_back({peer, std::move(action)});
  }
  bool try_send(const std::string& peer, PeerAction action) override {
    // Only input uses up input_room, which is one budget shared by the peers. With a room of 1 the
    // first input returns true and the second false; other actions return true in either case.
    if (std::holds_alternative<module_action::Input>(action)) {
      if (!input_room) return false;
      --input_room;
    }
    send(peer, std::move(action));
    return true;
  }
  std::optional<ModuleBytes> send_file_frame(const std::string& peer, ModuleBytes frame) override {
    auto it = peers.find(peer);
    // The refused frame goes back by value, so the caller can keep it and try again later.
    if (it == peers.end() || !it->second.file || it->second.frame_room == 0) return frame;
    if (it->second.frame_room != SIZE_MAX) --it->second.frame_room;
    frames.emplace_back(peer, std::move(frame));
    return std::nullopt;
  }
  void renegotiate(const std::string&) override {}

  // The control messages sent so far, with their recipients; clears them from the record.
  std::vector<std::pair<std::string, proto::CtlMessage>> take_ctl() {
    std::vector<std::pair<std::string, proto::CtlMessage>> out;
    // The predicate moves the message out before its entry is erased, in one pass. Entries of
    // other kinds stay in place and in order.
    std::erase_if(sent, [&](Sent& s) {
      auto* ctl = std::get_if<module_action::Ctl>(&s.action);
      if (ctl) out.emplace_back(s.peer, std::move(ctl->message));
      return ctl != nullptr;
    });
    return out;
  }
  // The data packets sent on `kind` so far; clears them from the record.
  std::vector<std::pair<std::string, ModuleBytes>> take_data(ChannelKind kind) {
    std::vector<std::pair<std::string, ModuleBytes>> out;
    std::erase_if(sent, [&](Sent& s) {
      auto* data = std::get_if<module_action::Data>(&s.action);
      const bool match = data && data->kind == kind;
      if (match) out.emplace_back(s.peer, std::move(data->bytes));
      return match;
    });
    return out;
  }

  session::SessionTime time = 1'000'000'000;
  std::map<std::string, Peer> peers;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, ModuleBytes>> frames;
  bool control = true;
  std::size_t input_room = SIZE_MAX;

 private:
  std::string own_;
};

// Runs one operation of `module` and gives the events it pushed.
template <class Module, class Operation>
std::vector<typename Module::EventType> run(Module& module, ModuleHost& host,
                                            Operation&& operation) {
  std::vector<typename Module::EventType> events;
  // The step writes into the local vector, so the result holds the events of this operation alone.
  typename Module::Step step{host, events};
  operation(module, step);
  return events;
}

}  // namespace qev::engine::testing
