// Controller key codes (macOS virtual key numbers) to X keysyms. The set of
// mapped codes follows the PC keyboard: both Command keys become Control, so
// the controller's Command shortcuts arrive as Control shortcuts.
#include <X11/keysym.h>

#include <array>

#include "qev/capture/remote_input.hpp"

namespace qev::capture {
namespace {

// A table with one slot per key code answers each lookup by index, without a search or any
// changing state. key_code_to_keysym gives an empty optional both for a code past the end and for
// a slot that holds kNone, so zero never reaches its caller as a keysym.
constexpr std::uint32_t kNone = 0;
// The position in the list is the key code: 36 is the fifth entry of the row 32-39, XK_Return.
// Unmapped codes need kNone to hold their place, since leaving one out would shift every later
// key. The table cannot be inverted, because 55 and 59 both give XK_Control_L.
constexpr std::array<std::uint32_t, 127> kKeysyms = {
    XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x,                                   // 0-7
    XK_c, XK_v, XK_less, XK_b, XK_q, XK_w, XK_e, XK_r,                                // 8-15
    XK_y, XK_t, XK_1, XK_2, XK_3, XK_4, XK_6, XK_5,                                   // 16-23
    XK_equal, XK_9, XK_7, XK_minus, XK_8, XK_0, XK_bracketright, XK_o,                // 24-31
    XK_u, XK_bracketleft, XK_i, XK_p, XK_Return, XK_l, XK_j, XK_apostrophe,           // 32-39
    XK_k, XK_semicolon, XK_backslash, XK_comma, XK_slash, XK_n, XK_m, XK_period,      // 40-47
    XK_Tab, XK_space, XK_grave, XK_BackSpace, kNone, XK_Escape, XK_Control_R, XK_Control_L,  // 48-55
    XK_Shift_L, XK_Caps_Lock, XK_Alt_L, XK_Control_L, XK_Shift_R, XK_Alt_R, XK_Control_R, kNone,  // 56-63
    kNone, XK_KP_Decimal, kNone, XK_KP_Multiply, kNone, XK_KP_Add, kNone, XK_Num_Lock,  // 64-71
    kNone, kNone, kNone, XK_KP_Divide, XK_KP_Enter, kNone, XK_KP_Subtract, kNone,     // 72-79
    kNone, kNone, XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5,               // 80-87
    XK_KP_6, XK_KP_7, kNone, XK_KP_8, XK_KP_9, kNone, kNone, kNone,                   // 88-95
    XK_F5, XK_F6, XK_F7, XK_F3, XK_F8, XK_F9, kNone, XK_F11,                          // 96-103
    kNone, kNone, kNone, kNone, kNone, XK_F10, kNone, XK_F12,                         // 104-111
    kNone, kNone, XK_Insert, XK_Home, XK_Prior, XK_Delete, XK_F4, XK_End,             // 112-119
    XK_F2, XK_Next, XK_F1, XK_Left, XK_Right, XK_Down, XK_Up,                         // 120-126
};

}  // namespace

std::optional<std::uint32_t> key_code_to_keysym(std::uint16_t key_code) {
  // The size test has to come first because operator[] does no range check. Code 127 is one past
  // the last index, 126, and gives nullopt.
  if (key_code >= kKeysyms.size() || kKeysyms[key_code] == kNone) return std::nullopt;
  return kKeysyms[key_code];
}

}  // namespace qev::capture
