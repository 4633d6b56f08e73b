// The session's side of the module dispatch: which module an input goes to,
// in which order the modules see notices and ticks, and how their events join
// the session's queue. An empty module slot refuses its commands as an
// unavailable feature and ignores what peers send it.
#include "qev/log/log.hpp"
#include "modules_host.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

SessionEvent as_is(SessionEvent e) { return e; }
SessionEvent wrap_files(ModulePayload p) { return ev::Files{std::move(p)}; }
SessionEvent wrap_annotation(ModulePayload p) { return ev::Annotation{std::move(p)}; }

// One operation of a module that may be absent.
template <class Module, class Wrap, class Operation>
void step(Module* module, ModuleHost& host, std::vector<SessionEvent>& out, Wrap wrap, Operation operation) {
  if (module) collect_step_actions(*module, operation, host, out, wrap);
}

template <class Module>
bool due(const Module* module, SessionTime now) {
  if (!module) return false;
  const auto d = module->next_deadline();
  return d && session::is_due(*d, now);
}

// Commands that stop or feed a share that cannot exist need no answer.
bool asks_for_share(const ShareCommand& c) {
  return std::holds_alternative<share::Begin>(c) || std::holds_alternative<share::GrantControl>(c) ||
         std::holds_alternative<share::Other>(c);
}

}  // namespace

void EngineSession::modules_peer_notice(const PeerNotice& notice) {
  SessionModuleHost host(*this);
  step(modules_.share.get(), host, events_, as_is, [&](ShareModuleSlot& m, ShareModuleSlot::Step& s) { m.on_peer_notice(s, notice); });
  if (notice.peer_left())
    step(&chat_module_, host, events_, wrap_chat_event,
         [&](ChatModule& m, ChatModule::Step& s) { m.on_peer_notice(s, notice); });
  step(modules_.transfers.get(), host, events_, wrap_files,
       [&](FilesModuleSlot& m, FilesModuleSlot::Step& s) { m.on_peer_notice(s, notice); });
  step(modules_.annotation.get(), host, events_, wrap_annotation,
       [&](AnnotationModuleSlot& m, AnnotationModuleSlot::Step& s) { m.on_peer_notice(s, notice); });
}

bool EngineSession::modules_command(EngineCommand& command) {
  SessionModuleHost host(*this);
  auto unavailable = [&](FailureArea area) {
    QEV_INFO(kTarget).text("area", text(area)).msg("a module command for a feature this session lacks");
    push_event(ev::FeatureFailed{area, FeatureFailureReason::Unavailable});
  };
  if (auto* c = std::get_if<cmd::Share>(&command)) {
    if (!modules_.share) {
      if (asks_for_share(c->command)) unavailable(FailureArea::Screen);
      return true;
    }
    step(modules_.share.get(), host, events_, as_is,
         [&](ShareModuleSlot& m, ShareModuleSlot::Step& s) { m.on_command(s, c->command); });
  } else if (auto* c = std::get_if<cmd::Chat>(&command)) {
    step(&chat_module_, host, events_, wrap_chat_event,
         [&](ChatModule& m, ChatModule::Step& s) { m.on_command(s, c->command); });
  } else if (auto* c = std::get_if<cmd::Files>(&command)) {
    if (!modules_.transfers) {
      unavailable(FailureArea::File);
      return true;
    }
    step(modules_.transfers.get(), host, events_, wrap_files,
         [&](FilesModuleSlot& m, FilesModuleSlot::Step& s) { m.on_command(s, c->command); });
  } else if (auto* c = std::get_if<cmd::Annotation>(&command)) {
    if (!modules_.annotation) {
      unavailable(FailureArea::Screen);
      return true;
    }
    step(modules_.annotation.get(), host, events_, wrap_annotation,
         [&](AnnotationModuleSlot& m, AnnotationModuleSlot::Step& s) { m.on_command(s, c->command); });
  } else {
    return false;
  }
  return true;
}

void EngineSession::modules_ctl(const std::string& sender, const proto::CtlMessage& message) {
  const auto slot = module_of(message.kind());
  if (!slot) return;
  SessionModuleHost host(*this);
  switch (*slot) {
    case ModuleSlot::Share:
      step(modules_.share.get(), host, events_, as_is,
           [&](ShareModuleSlot& m, ShareModuleSlot::Step& s) { m.on_ctl(s, sender, message); });
      break;
    case ModuleSlot::Chat:
      step(&chat_module_, host, events_, wrap_chat_event,
           [&](ChatModule& m, ChatModule::Step& s) { m.on_ctl(s, sender, message); });
      break;
    case ModuleSlot::Files:
      step(modules_.transfers.get(), host, events_, wrap_files,
           [&](FilesModuleSlot& m, FilesModuleSlot::Step& s) { m.on_ctl(s, sender, message); });
      break;
    case ModuleSlot::Annotation:
      step(modules_.annotation.get(), host, events_, wrap_annotation,
           [&](AnnotationModuleSlot& m, AnnotationModuleSlot::Step& s) { m.on_ctl(s, sender, message); });
      break;
  }
}

void EngineSession::modules_channel_data(const std::string& sender, ChannelKind kind, std::vector<std::uint8_t> frame) {
  const auto slot = module_of(kind);
  if (!slot) return;
  SessionModuleHost host(*this);
  switch (*slot) {
    case ModuleSlot::Share:
      step(modules_.share.get(), host, events_, as_is,
           [&](ShareModuleSlot& m, ShareModuleSlot::Step& s) { m.on_channel_data(s, sender, std::move(frame)); });
      break;
    case ModuleSlot::Files:
      step(modules_.transfers.get(), host, events_, wrap_files,
           [&](FilesModuleSlot& m, FilesModuleSlot::Step& s) { m.on_channel_data(s, sender, std::move(frame)); });
      break;
    case ModuleSlot::Annotation:
      step(modules_.annotation.get(), host, events_, wrap_annotation,
           [&](AnnotationModuleSlot& m, AnnotationModuleSlot::Step& s) { m.on_channel_data(s, sender, std::move(frame)); });
      break;
    case ModuleSlot::Chat: break;
  }
}

void EngineSession::modules_tick(std::optional<SessionTime> now_reading) {
  const SessionTime t = now_reading ? *now_reading : now();
  SessionModuleHost host(*this, t);
  if (due(modules_.share.get(), t))
    step(modules_.share.get(), host, events_, as_is, [](ShareModuleSlot& m, ShareModuleSlot::Step& s) { m.on_tick(s); });
  if (due(&chat_module_, t))
    step(&chat_module_, host, events_, wrap_chat_event, [](ChatModule& m, ChatModule::Step& s) { m.on_tick(s); });
  if (due(modules_.transfers.get(), t))
    step(modules_.transfers.get(), host, events_, wrap_files,
         [](FilesModuleSlot& m, FilesModuleSlot::Step& s) { m.on_tick(s); });
  if (due(modules_.annotation.get(), t))
    step(modules_.annotation.get(), host, events_, wrap_annotation,
         [](AnnotationModuleSlot& m, AnnotationModuleSlot::Step& s) { m.on_tick(s); });
}

std::optional<SessionTime> EngineSession::modules_next_deadline() const {
  std::optional<SessionTime> best;
  auto take = [&](std::optional<SessionTime> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  if (modules_.share) take(modules_.share->next_deadline());
  take(chat_module_.next_deadline());
  if (modules_.transfers) take(modules_.transfers->next_deadline());
  if (modules_.annotation) take(modules_.annotation->next_deadline());
  return best;
}

}  // namespace qev::engine::impl
