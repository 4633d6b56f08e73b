// The command argument forms: enumerations, records by map and by array,
// number kinds, the shell's texts, stroke quantisation.
#include "qev/forms/arg_read.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qev::forms {
namespace {

template <class T>
std::string refusal(std::string_view json) {
  auto r = read_form<T>(json);
  return r ? std::string("accepted") : r.error();
}

TEST(EnumerationForms, NameOrSingleKeyMapAndEveryRefusal) {
  EXPECT_EQ(read_form<CameraMode>(R"("auto")").value(), CameraMode::Auto);
  EXPECT_EQ(read_form<CameraMode>(R"({"auto":null})").value(), CameraMode::Auto);
  EXPECT_EQ(read_form<CameraMode>(R"( { "always" : null } )").value(), CameraMode::Always);
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"("Auto")", "unknown variant `Auto`, expected one of `off`, `auto`, `always`"},
      {R"({"Auto":null})", "unknown variant `Auto`, expected one of `off`, `auto`, `always`"},
      {R"({"auto":1})", "invalid type: integer `1`, expected unit"},
      {R"({"auto":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"auto":null,"off":null})", "invalid value: map, expected map with a single key"},
      {R"({"bogus":1,"off":null})", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"-2.5", "invalid type: floating point `-2.5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["auto"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [json, message] : refused) EXPECT_EQ(refusal<CameraMode>(json), message) << json;
}

TEST(EnumerationForms, EveryTableReadsItsNamesExactly) {
  EXPECT_EQ(read_form<PillControl>(R"("togglePen")").value(), PillControl::TogglePen);
  EXPECT_EQ(read_form<PillControl>(R"("reactMindBlown")").value(), PillControl::ReactMindBlown);
  EXPECT_EQ(static_cast<int>(PillControl::TogglePen), 21);
  for (std::string_view spelt :
       {R"("toggle_pen")", R"("TogglePen")", R"("react_mind_blown")", R"("reactmindblown")"})
    EXPECT_FALSE(read_form<PillControl>(spelt).ok()) << spelt;
  EXPECT_EQ(refusal<SurfaceKind>(R"("screen")"),
            "unknown variant `screen`, expected one of `window`, `monitor`, `virtualMonitor`");
  EXPECT_EQ(read_form<DeviceKind>(R"("audioOut")").value(), DeviceKind::AudioOut);
  EXPECT_EQ(read_form<ContactAction>(R"({"add":null})").value(), ContactAction::Add);
  EXPECT_EQ(read_form<SettingsTab>(R"("calendar")").value(), SettingsTab::Calendar);
  EXPECT_EQ(read_form<Os>(R"("linux")").value(), Os::Linux);
  EXPECT_EQ(read_form<ControlInputKind>(R"("heldSync")").value(), ControlInputKind::HeldSync);
  EXPECT_EQ(name_of(AiMusicModelId::Base), "base");
  EXPECT_EQ(name_of(DragPhase::End), "end");
  EXPECT_EQ(name_of(ShareQuality::Motion), "motion");
  EXPECT_EQ(name_of(PillSurface::Chip), "chip");
}

TEST(RecordForms, ObjectAndArrayFormsReadTheSame) {
  const AppIdentity x{"x", Os::Windows};
  EXPECT_EQ(read_form<AppIdentity>(R"(["windows","x"])").value(), x);
  EXPECT_EQ(read_form<AppIdentity>(R"({"os":"windows","id":"x"})").value(), x);
  EXPECT_EQ(read_form<AppIdentity>(R"({"id":"x","os":{"windows":null}})").value(), x);
  EXPECT_EQ(read_form<AppIdentity>(R"({"os":"linux","id":"x","name":{"deep":[1,2]}})").value(),
            (AppIdentity{"x", Os::Linux}));
  EXPECT_EQ(read_form<Size>(R"({"width":640,"height":360})").value(), (Size{640, 360}));
  EXPECT_EQ(read_form<Size>("[640,360]").value(), (Size{640, 360}));
  EXPECT_EQ(read_form<Size>("[4294967295,0]").value(), (Size{4294967295u, 0}));
  EXPECT_EQ(read_form<FrameRole>(R"({"kind":"screen"})").value(),
            (FrameRole{FrameKind::Screen, std::nullopt}));
  EXPECT_EQ(read_form<FrameRole>(R"({"kind":"camera","peerId":null})").value(), FrameRole{});
  EXPECT_EQ(read_form<FrameRole>(R"(["camera","p1"])").value(),
            (FrameRole{FrameKind::Camera, "p1"}));
  EXPECT_EQ(read_form<FrameRole>(R"(["camera",null])").value(), FrameRole{});
  EXPECT_EQ(read_form<PillRect>(R"([1,2.5,30,40,8,true])").value(),
            (PillRect{1, 2.5, 30, 40, 8, true}));
  EXPECT_EQ(read_form<NormPoint>(R"({"y":0.25,"x":1})").value(), (NormPoint{1.0f, 0.25f}));
  EXPECT_EQ(read_form<NormPoint>("[0.1,0]").value(), (NormPoint{0.1f, 0.0f}));
}

TEST(RecordForms, RefusalsCarryTheReadersMessages) {
  const std::pair<std::string_view, std::string_view> identity[] = {
      {R"(["windows"])", "invalid length 1, expected struct AppIdentity with 2 elements"},
      {R"([])", "invalid length 0, expected struct AppIdentity with 2 elements"},
      {R"(["windows","x","y"])", "invalid length 3, expected fewer elements in array"},
      {R"(["windows","x",[1],{"a":2}])", "invalid length 4, expected fewer elements in array"},
      {R"({"os":"windows"})", "missing field `id`"},
      {R"({})", "missing field `os`"},
      {R"({"os":"linux","id":"x","os":"linux"})", "duplicate field `os`"},
      {R"({"os":"Linux","id":"x"})",
       "unknown variant `Linux`, expected one of `macos`, `windows`, `linux`"},
      {R"({"os":"linux","id":7})", "invalid type: integer `7`, expected a string"},
      {R"("linux")", "invalid type: string \"linux\", expected struct AppIdentity"},
      {"null", "invalid type: null, expected struct AppIdentity"},
  };
  for (const auto& [json, message] : identity)
    EXPECT_EQ(refusal<AppIdentity>(json), message) << json;

  EXPECT_EQ(refusal<FrameRole>(R"(["camera"])"),
            "invalid length 1, expected struct FrameRole with 2 elements");
  EXPECT_EQ(refusal<PillRect>(R"({"x":1,"y":2,"width":3,"height":4,"radius":5})"),
            "missing field `capsule`");
  EXPECT_EQ(refusal<PillRect>(R"({"x":1,"y":2,"width":3,"height":4,"radius":5,"capsule":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(refusal<PillRect>("[1,2,3]"),
            "invalid length 3, expected struct PillRect with 6 elements");
  EXPECT_EQ(refusal<PillRect>(R"([1,2,"3",4,5,true])"), "invalid type: string \"3\", expected f64");

  const std::pair<std::string_view, std::string_view> size[] = {
      {R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"width":4294967296,"height":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"width":640.5,"height":1})", "invalid type: floating point `640.5`, expected u32"},
      {R"({"width":640.0,"height":1})", "invalid type: floating point `640.0`, expected u32"},
      {R"({"width":6.4e2,"height":1})", "invalid type: floating point `640.0`, expected u32"},
      {R"({"width":"640","height":1})", "invalid type: string \"640\", expected u32"},
  };
  for (const auto& [json, message] : size) EXPECT_EQ(refusal<Size>(json), message) << json;
}

TEST(RecordForms, ControlInputOfThePage) {
  auto move = read_form<ControlInput>(R"({"kind":"mouseMove","x":0.5,"y":0.25})").value();
  EXPECT_EQ(move.kind, ControlInputKind::MouseMove);
  EXPECT_EQ(move.x, 0.5);
  EXPECT_EQ(move.y, 0.25);
  EXPECT_FALSE(move.clickCount || move.scrollDx || move.keyCode || move.flags || move.heldKeys ||
               move.primaryButtonDown);
  auto key = read_form<ControlInput>(R"(["keyDown"])").value();
  EXPECT_EQ(key.kind, ControlInputKind::KeyDown);
  EXPECT_FALSE(key.keyCode);
  EXPECT_TRUE(read_form<ControlInput>(R"({"kind":"click","unknown":[1]})").ok());
  EXPECT_TRUE(read_form<ControlInput>(
                  R"({"kind":"heldSync","heldKeys":[1,2],"flags":18446744073709551615})")
                  .ok());
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"([])", "invalid length 0, expected struct ControlInput with 10 elements"},
      {R"({"kind":"click","clickCount":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"click","clickCount":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"click","kind":"click"})", "duplicate field `kind`"},
      {R"({"kind":"keyDown","keyCode":65536})", "invalid value: integer `65536`, expected u16"},
      {R"(["click",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"({"kind":"Click"})",
       "unknown variant `Click`, expected one of `mouseMove`, `mouseDown`, `mouseUp`, "
       "`mouseDrag`, `click`, `rightClick`, `scroll`, `keyDown`, `keyUp`, `heldSync`"},
  };
  for (const auto& [json, message] : refused)
    EXPECT_EQ(refusal<ControlInput>(json), message) << json;
}

TEST(ListForms, ListsAreRefusedAtTheFirstBadElement) {
  auto points = read_form<std::vector<NormPoint>>(R"([[0,0],{"x":1,"y":1}])").value();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1], (NormPoint{1, 1}));
  EXPECT_EQ(refusal<std::vector<NormPoint>>(R"([[0,0],[1],["x",1]])"),
            "invalid length 1, expected struct NormPoint with 2 elements");
  EXPECT_EQ(refusal<std::vector<PillRect>>(R"({"x":1})"), "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_form<std::vector<PillRect>>("[]").value().empty());
}

TEST(CommandArgs, TheShellsTextsNameTheKeyAndTheCommand) {
  auto args = CommandArgs::parse("set_camera_mode",
                                 R"({"mode":{"auto":1},"other":"always","dup":1,"dup":2})");
  EXPECT_EQ(args.required<CameraMode>("mode").error(),
            "invalid args `mode` for command `set_camera_mode`: invalid type: integer `1`, "
            "expected unit");
  EXPECT_EQ(args.required<CameraMode>("other").value(), CameraMode::Always);
  EXPECT_EQ(args.required<CameraMode>("absent").error(),
            "invalid args `absent` for command `set_camera_mode`: command set_camera_mode missing "
            "required key "
            "absent");
  EXPECT_EQ(args.required<Size>("dup").error(),
            "invalid args `dup` for command `set_camera_mode`: duplicate field `dup`");

  auto open = CommandArgs::parse("open_settings_window", R"({"tab":null})");
  EXPECT_EQ(open.optional<SettingsTab>("tab").value(), std::nullopt);
  EXPECT_EQ(CommandArgs::parse("open_settings_window", "{}").optional<SettingsTab>("tab").value(),
            std::nullopt);
  EXPECT_EQ(CommandArgs::parse("open_settings_window", R"({"tab":"video"})")
                .optional<SettingsTab>("tab")
                .value(),
            SettingsTab::Video);
  EXPECT_EQ(CommandArgs::parse("open_settings_window", R"({"tab":"Video"})")
                .optional<SettingsTab>("tab")
                .error(),
            "invalid args `tab` for command `open_settings_window`: unknown variant `Video`, "
            "expected one of "
            "`general`, `video`, `curtain`, `calendar`");
  EXPECT_EQ(
      CommandArgs::parse("pointer_move", R"({"point":null})").optional<NormPoint>("point").value(),
      std::nullopt);

  EXPECT_EQ(CommandArgs::raw_payload("pick_source").required<SurfaceKind>("surface").error(),
            "invalid args `surface` for command `pick_source`: command pick_source expected a "
            "value for key surface "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(CommandArgs::parse("pick_source", "[1]").required<SurfaceKind>("surface").error(),
            "invalid args `surface` for command `pick_source`: command pick_source missing "
            "required key surface");
  EXPECT_EQ(CommandArgs::parse("pick_source", R"({"surface":"window")")
                .required<SurfaceKind>("surface")
                .error(),
            "invalid args `surface` for command `pick_source`: EOF while parsing an object");
}

TEST(StrokeQuantisation, CoordinatesBecomeSixteenBitsOrTheStrokeIsRefused) {
  const NormPoint ok[] = {{1.0f, 0.0f}, {0.5f, 0.25f}};
  auto q = quantise_stroke(ok).value();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (std::array<std::uint16_t, 2>{65535, 0}));
  EXPECT_EQ(q[1], (std::array<std::uint16_t, 2>{32768, 16384}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (NormPoint bad : {NormPoint{-0.0001f, 0}, NormPoint{1.0001f, 0}, NormPoint{0, nan},
                        NormPoint{std::numeric_limits<float>::infinity(), 0}}) {
    const NormPoint stroke[] = {{0.5f, 0.5f}, bad};
    EXPECT_EQ(quantise_stroke(stroke).error(), "Ungültige Zeichenposition.");
    EXPECT_FALSE(on_surface(bad));
  }
  EXPECT_TRUE(on_surface({-0.0f, 1.0f}));
}

}  // namespace
}  // namespace qev::forms
