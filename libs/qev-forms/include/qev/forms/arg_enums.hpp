/*
 * Binds each enumeration to a compile-time table of its JSON names by specialising EnumForm.
 * name_of looks a value up in that table, and the FormEnum concept admits exactly the types that
 * have one, so an enumeration without a table is rejected when compiling. Values and names are
 * matched by position alone, so both lists must change together.
 */
#pragma once
// The enumerations that the pages pass as command arguments and that the
// forms write back: one name table each, in declaration order, which is also
// the value's number. Names are case-sensitive.
#include <cstdint>
#include <string_view>

#include "qev/core/curtain_list.hpp"
#include "qev/proto/input.hpp"
#include "tavro/support/enum_names.hpp"

namespace qev::forms {

using core::Os;
using proto::ControlInputKind;

// Moving or inserting a value here shifts the names of those after it unless the table below
// changes in the same way.
enum class SettingsTab : std::uint8_t { General, Video, Curtain, Calendar };
enum class ShareQuality : std::uint8_t { Detail, Motion };
enum class PillSurface : std::uint8_t { Full, Chip, Hidden };
enum class AiMusicModelId : std::uint8_t { Small, Base };
enum class DragPhase : std::uint8_t { Start, Move, End };
// The same text may stand in several tables with different numbers: "camera" is 2 here and 0 in
// FrameKind, so a name means something only together with its type.
enum class DeviceKind : std::uint8_t { AudioIn, AudioOut, Camera };
enum class CameraMode : std::uint8_t { Off, Auto, Always };
enum class SurfaceKind : std::uint8_t { Window, Monitor, VirtualMonitor };
enum class ContactAction : std::uint8_t { Share, Save, Respond, Request, Add };
enum class FrameKind : std::uint8_t { Camera, Screen };
// A device permission, in replies and in the snapshot.
enum class PermissionState : std::uint8_t { Unknown, Granted, Denied };
// A new control needs its name at the same place in the table and a higher count there, now 22.
enum class PillControl : std::uint8_t {
  Mute,
  Unmute,
  CameraOff,
  CameraAuto,
  CameraAlways,
  Leave,
  RetrySignaling,
  StopShare,
  StartShare,
  DismissSharePicker,
  ToggleChat,
  ToggleReactions,
  CloseReactions,
  ReactLike,
  ReactLove,
  ReactLaugh,
  ReactCelebrate,
  ReactClap,
  ReactMindBlown,
  PauseShare,
  ResumeShare,
  TogglePen,
};

// The name table of an enumeration of the forms (specialised below).
template <class E>
struct EnumForm;

// The names come in as variadic arguments, so their commas need no extra brackets. The closing
// semicolon is left to the place of use, which must be in this namespace for the specialisation to
// be valid.
#define QEV_FORMS_ENUM(Type, N, ...)                                          \
  template <>                                                                 \
  struct EnumForm<Type> {                                                     \
    static constexpr tavro::support::EnumNames<Type, N> names{{__VA_ARGS__}}; \
  }

QEV_FORMS_ENUM(SettingsTab, 4, "general", "video", "curtain", "calendar");
QEV_FORMS_ENUM(ShareQuality, 2, "detail", "motion");
QEV_FORMS_ENUM(PillSurface, 3, "full", "chip", "hidden");
QEV_FORMS_ENUM(AiMusicModelId, 2, "small", "base");
QEV_FORMS_ENUM(DragPhase, 3, "start", "move", "end");
QEV_FORMS_ENUM(DeviceKind, 3, "audioIn", "audioOut", "camera");
QEV_FORMS_ENUM(CameraMode, 3, "off", "auto", "always");
QEV_FORMS_ENUM(SurfaceKind, 3, "window", "monitor", "virtualMonitor");
QEV_FORMS_ENUM(ContactAction, 5, "share", "save", "respond", "request", "add");
QEV_FORMS_ENUM(FrameKind, 2, "camera", "screen");
QEV_FORMS_ENUM(PermissionState, 3, "unknown", "granted", "denied");
// Os and ControlInputKind are declared in other headers; a change of order there has to be
// repeated in these tables.
QEV_FORMS_ENUM(Os, 3, "macos", "windows", "linux");
QEV_FORMS_ENUM(ControlInputKind, 10, "mouseMove", "mouseDown", "mouseUp", "mouseDrag", "click",
               "rightClick", "scroll", "keyDown", "keyUp", "heldSync");
QEV_FORMS_ENUM(PillControl, 22, "mute", "unmute", "cameraOff", "cameraAuto", "cameraAlways",
               "leave", "retrySignaling", "stopShare", "startShare", "dismissSharePicker",
               "toggleChat", "toggleReactions", "closeReactions", "reactLike", "reactLove",
               "reactLaugh", "reactCelebrate", "reactClap", "reactMindBlown", "pauseShare",
               "resumeShare", "togglePen");

// EnumForm has no general definition, so naming its table for any other type fails and the concept
// is false. A specialisation must therefore come before the first use of the concept with its
// type.
template <class E>
concept FormEnum = requires {
  EnumForm<E>::names;
};

// The value's name as the pages write it.
template <FormEnum E>
constexpr std::string_view name_of(E value) {
  // DeviceKind::AudioOut, for example, has the number 1 and gives "audioOut".
  return EnumForm<E>::names.text(value);
}

}  // namespace qev::forms
