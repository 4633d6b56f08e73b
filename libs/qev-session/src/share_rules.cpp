#include "qev/session/share_rules.hpp"

#include "qev/log/log.hpp"

namespace qev::session {
namespace {

constexpr std::string_view kShareLog = "qev_session::share";

bool size_in_range(std::uint32_t v) { return v >= 1 && v <= kShareSizeLimit; }

}  // namespace

std::string_view text(LocalShareState state) {
  switch (state) {
    case LocalShareState::Idle: return "Idle";
    case LocalShareState::Starting: return "Starting";
    case LocalShareState::Sharing: return "Sharing";
  }
  return "Unknown";
}

std::string_view text(ShareRunState state) {
  switch (state) {
    case ShareRunState::Announced: return "Announced";
    case ShareRunState::Live: return "Live";
    case ShareRunState::Paused: return "Paused";
  }
  return "Unknown";
}

std::string_view text(LocalEndReason reason) {
  switch (reason) {
    case LocalEndReason::Stopped: return "Stopped";
    case LocalEndReason::Replaced: return "Replaced";
    case LocalEndReason::LostCollision: return "LostCollision";
  }
  return "Unknown";
}

std::string_view text(ShareAbortReason reason) {
  switch (reason) {
    case ShareAbortReason::PickerCancelled: return "PickerCancelled";
    case ShareAbortReason::OsStopped: return "OsStopped";
    case ShareAbortReason::GateFailed: return "GateFailed";
    case ShareAbortReason::CaptureFailed: return "CaptureFailed";
  }
  return "Unknown";
}

bool ShareRules::begin_local() {
  if (local_state_ != LocalShareState::Idle) return false;
  local_state_ = LocalShareState::Starting;
  return true;
}

std::optional<ShareKey> ShareRules::current_share() const {
  const ShareRecord* rec = current_record();
  if (!rec) return std::nullopt;
  return ShareKey{rec->sharer, rec->id};
}

const ShareRecord* ShareRules::current_record() const {
  if (!current_sharer_) return nullptr;
  auto it = shares_.find(*current_sharer_);
  return it == shares_.end() ? nullptr : &it->second;
}

ShareActions ShareRules::start_local(SessionTime now, std::uint32_t width, std::uint32_t height,
                                     std::optional<proto::VideoCodec> codec,
                                     proto::ShareSurface surface, proto::Marks marks) {
  if (local_state_ != LocalShareState::Starting) return {};
  if (const ShareRecord* cur = current_record();
      cur && cur->sharer != own_id_ &&
      elapsed_since(cur->started_at, now) <= kShareCollisionWindow &&
      std::string_view(own_id_) > std::string_view(cur->sharer)) {
    local_state_ = LocalShareState::Idle;
    return {ShareAction::LocalEnded{LocalEndReason::LostCollision}};
  }
  const std::uint32_t id = next_share_id_++;
  std::optional<ShareKey> previous = current_share();
  proto::ShareStart start;
  start.id = id;
  start.surface = surface;
  start.w = width;
  start.h = height;
  start.marks = marks;
  start.codec = codec;
  shares_.insert_or_assign(own_id_, ShareRecord{own_id_, id, start, now, ShareRunState::Live});
  current_sharer_ = own_id_;
  local_state_ = LocalShareState::Sharing;
  local_share_id_ = id;
  paused_ = false;
  return {ShareAction::SendStart{std::nullopt, std::move(start)},
          ShareAction::CurrentChanged{std::move(previous), ShareKey{own_id_, id}}};
}

ShareActions ShareRules::stop_local(std::optional<LocalEndReason> reason) {
  ShareActions out;
  if (reason && local_state_ != LocalShareState::Idle) out.push_back(ShareAction::LocalEnded{*reason});
  if (local_state_ == LocalShareState::Sharing) {
    out.push_back(ShareAction::SendStop{local_share_id_});
    for (ShareAction& a : remove_share(own_id_)) out.push_back(std::move(a));
  }
  local_state_ = LocalShareState::Idle;
  paused_ = false;
  return out;
}

ShareActions ShareRules::abort_local(ShareAbortReason reason) {
  QEV_DEBUG(kShareLog).text("reason", text(reason)).msg("local share aborted");
  return stop_local(std::nullopt);
}

ShareActions ShareRules::set_paused(bool paused) {
  if (local_state_ != LocalShareState::Sharing || paused == paused_) return {};
  paused_ = paused;
  return {ShareAction::SendPause{local_share_id_, paused}};
}

ShareActions ShareRules::set_region(std::uint32_t width, std::uint32_t height) {
  if (!size_in_range(width) || !size_in_range(height) ||
      local_state_ != LocalShareState::Sharing)
    return {};
  auto it = shares_.find(own_id_);
  if (it == shares_.end()) return {};
  ShareRecord& rec = it->second;
  if (rec.start.w == width && rec.start.h == height) return {};
  rec.start.w = width;
  rec.start.h = height;
  return {ShareAction::SendStart{std::nullopt, rec.start},
          ShareAction::Reconfigured{own_id_, rec.id}};
}

ShareActions ShareRules::announce_to(std::string_view peer) const {
  if (local_state_ != LocalShareState::Sharing) return {};
  auto it = shares_.find(own_id_);
  if (it == shares_.end()) return {};
  ShareActions out{ShareAction::SendStart{std::string(peer), it->second.start}};
  if (paused_) out.push_back(ShareAction::SendPause{it->second.id, true});
  return out;
}

ShareActions ShareRules::on_remote_start(SessionTime now, std::string_view sender,
                                         const proto::ShareStart& start) {
  if (sender == own_id_) return {};
  const std::uint32_t id = start.id;
  if (auto it = shares_.find(sender); it != shares_.end()) {
    ShareRecord& rec = it->second;
    if (rec.id == id) {
      if (rec.start == start) return {};
      rec.start = start;
      if (current_sharer_ && *current_sharer_ == sender)
        return {ShareAction::Reconfigured{std::string(sender), id}};
      return {};
    }
    if (is_newer_share_id(rec.id, id)) {
      ++ignored_;
      return {};
    }
  }
  auto dep = departed_.find(sender);
  const bool rejoined = dep != departed_.end() && dep->second == id;
  if (auto seen = last_seen_.find(sender);
      seen != last_seen_.end() && !is_newer_share_id(id, seen->second) && !rejoined) {
    ++ignored_;
    return {};
  }
  if (dep != departed_.end()) departed_.erase(dep);
  last_seen_.insert_or_assign(std::string(sender), id);

  std::optional<ShareKey> previous = current_share();
  shares_.insert_or_assign(std::string(sender),
                           ShareRecord{std::string(sender), id, start, now, ShareRunState::Announced});

  if (const ShareRecord* cur = current_record(); cur && cur->sharer != sender) {
    if (rejoined) return {};
    const bool window_passed = elapsed_since(cur->started_at, now) > kShareCollisionWindow;
    if (!window_passed && !(sender < std::string_view(cur->sharer))) return {};
  }

  ShareActions out;
  if (local_state_ == LocalShareState::Starting) {
    local_state_ = LocalShareState::Idle;
    out.push_back(ShareAction::LocalEnded{LocalEndReason::Replaced});
  }
  if (current_sharer_ && *current_sharer_ == own_id_) {
    if (local_state_ == LocalShareState::Sharing) {
      auto own = shares_.find(own_id_);
      const bool collision = own != shares_.end() &&
                             elapsed_since(own->second.started_at, now) <= kShareCollisionWindow;
      out.push_back(ShareAction::LocalEnded{collision ? LocalEndReason::LostCollision
                                                      : LocalEndReason::Replaced});
      out.push_back(ShareAction::SendStop{local_share_id_});
    }
    if (auto own = shares_.find(own_id_); own != shares_.end()) shares_.erase(own);
    local_state_ = LocalShareState::Idle;
    paused_ = false;
  }
  current_sharer_ = std::string(sender);
  out.push_back(ShareAction::CurrentChanged{std::move(previous), ShareKey{std::string(sender), id}});
  return out;
}

ShareActions ShareRules::on_remote_stop(std::string_view sender, std::uint32_t id) {
  if (auto it = shares_.find(sender); it != shares_.end()) {
    if (it->second.id != id) {
      ++ignored_;
      return {};
    }
    if (auto dep = departed_.find(sender); dep != departed_.end()) departed_.erase(dep);
    return remove_share(sender);
  }
  if (auto dep = departed_.find(sender); dep != departed_.end() && dep->second == id) {
    departed_.erase(dep);
    return {};
  }
  ++ignored_;
  return {};
}

ShareActions ShareRules::on_remote_pause(std::string_view sender, std::uint32_t id, bool on) {
  auto it = shares_.find(sender);
  if (it == shares_.end() || it->second.id != id || !current_sharer_ ||
      *current_sharer_ != sender) {
    ++ignored_;
    return {};
  }
  const ShareRunState next = on ? ShareRunState::Paused : ShareRunState::Live;
  if (it->second.run_state == next) return {};
  it->second.run_state = next;
  return {ShareAction::RunStateChanged{std::string(sender), id, next}};
}

ShareActions ShareRules::mark_live(std::string_view sharer) {
  if (!current_sharer_ || *current_sharer_ != sharer) return {};
  auto it = shares_.find(sharer);
  if (it == shares_.end() || it->second.run_state != ShareRunState::Announced) return {};
  it->second.run_state = ShareRunState::Live;
  return {ShareAction::RunStateChanged{std::string(sharer), it->second.id, ShareRunState::Live}};
}

ShareActions ShareRules::on_peer_left(std::string_view peer) {
  if (peer != own_id_) {
    if (auto it = shares_.find(peer); it != shares_.end())
      departed_.insert_or_assign(std::string(peer), it->second.id);
  }
  return remove_share(peer);
}

ShareActions ShareRules::remove_share(std::string_view sharer) {
  const bool was_current = current_sharer_ && *current_sharer_ == sharer;
  std::optional<ShareKey> previous = current_share();
  if (auto it = shares_.find(sharer); it != shares_.end()) shares_.erase(it);
  if (!was_current) return {};
  // The latest start wins; on a tie the sharer that sorts first (map order).
  const ShareRecord* successor = nullptr;
  for (const auto& [key, rec] : shares_)
    if (!successor || rec.started_at > successor->started_at) successor = &rec;
  std::optional<ShareKey> next;
  if (successor) {
    current_sharer_ = successor->sharer;
    next = ShareKey{successor->sharer, successor->id};
  } else {
    current_sharer_.reset();
  }
  return {ShareAction::CurrentChanged{std::move(previous), std::move(next)}};
}

}  // namespace qev::session
