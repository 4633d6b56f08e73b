#include "qev/engine/modules.hpp"

#include "qev/engine/annotation_module.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/engine/share_module.hpp"

namespace qev::engine {

std::optional<ModuleSlot> module_of(proto::CtlKind kind) {
  using K = proto::CtlKind;
  switch (kind) {
    case K::ShareStart:
    case K::ShareStop:
    case K::SharePause:
    case K::ControlRequest:
    case K::ControlCancel:
    case K::ControlGranted:
    case K::ControlDenied:
    case K::ControlRevoked:
      return ModuleSlot::Share;
    case K::Chat:
      return ModuleSlot::Chat;
    case K::FileOffer:
    case K::FileAccept:
    case K::FileDecline:
    case K::FileDone:
    case K::FileCancel:
      return ModuleSlot::Files;
    case K::StrokeEnd:
      return ModuleSlot::Annotation;
    default:
      return std::nullopt;
  }
}

SessionModules feature_modules(std::optional<core::FileSettings> files,
                               std::string received_origin) {
  SessionModules m = SessionModules::make(files);
  auto receive = files ? files_receive(*files) : std::nullopt;
  if (receive)
    receive->config.marks = std::make_shared<files::XattrMarks>(std::move(received_origin));
  m.transfers = std::make_unique<FilesModule>(std::move(receive));
  m.annotation = std::make_unique<AnnotationModule>();
  m.share = std::make_unique<ShareModule>();
  return m;
}

std::optional<ModuleSlot> module_of(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Control:
      return ModuleSlot::Share;
    case ChannelKind::File:
      return ModuleSlot::Files;
    case ChannelKind::Ptr:
      return ModuleSlot::Annotation;
    case ChannelKind::Ctl:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qev::engine
