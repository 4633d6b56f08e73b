// The pages' frame commands through the dispatch, as a page calls them: the
// arguments read into their forms, the calling window's own subscriptions
// only, and a destroyed window's subscriptions ended by the module.
#include <gtest/gtest.h>

#include "frames_fixture.hpp"
#include "qev/app/frames/module.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::frames {
namespace {

// Puts the frame module and its commands into a surface app, around the hub and state of a
// FramesRuntime. The state is managed before register_state runs, so that the module finds it
// there and the tests can watch the same hub the commands use.
struct Module : ::testing::Test {
  Module() {
    app.managed().manage(rt.state);
    module->register_state(app);
    bind_frame_commands(app, dispatch);
  }
  // "ok <JSON>" or "error <text>".
  std::string call(const std::string& name, const std::string& window, nlohmann::json args) {
    commands::Call c;
    c.name = name;
    c.window = window;
    c.args = nlohmann::json::parse(args.dump());  // as the page's JSON text reads
    std::string out;
    // Writes to a local string by reference, which works because the dispatch runs its jobs in
    // place: the answer is there before call() returns.
    c.reply = commands::Reply(name, [&out](commands::Answer a) {
      out = a ? "ok " + a.value().text : "error " + a.error();
    });
    EXPECT_TRUE(dispatch.invoke(c)) << name;
    return out;
  }
  // A complete and valid argument object for the window "share"; tests vary the role and replace
  // the rest by hand where another field is the point.
  static nlohmann::json subscribe(nlohmann::json role) {
    return {{"windowLabel", "share"},
            {"role", std::move(role)},
            {"size", {{"width", 64}, {"height", 36}}},
            {"fps", 30}};
  }

  // Members are destroyed in reverse order, so the runtime with hub and state outlives the app and
  // module built after it.
  testing::FramesRuntime rt;
  // Finds no variable at all, so the environment of the machine running the tests cannot change
  // the outcome.
  struct NoEnv final : media::EnvSource {
    std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
  } env;
  surface::Runtime runtime{1};
  surface::App app{runtime, env};
  // Runs each job at once on the calling thread instead of queueing it.
  commands::Dispatch dispatch{[](std::function<void()> job) { job(); }};
  std::shared_ptr<surface::SurfaceModule> module = make_frames_module();
};

TEST_F(Module, ArgumentsAndOwners) {
  EXPECT_EQ(app.managed().get<FramesState>(), rt.state) << "the host's state is kept";
  EXPECT_EQ(call("frame_subscribe", "share", subscribe({{"kind", "screen"}, {"peerId", "p"}})),
            "ok {\"id\":1}");
  EXPECT_EQ(rt.hub->owner_of(1), "share");
  // The error column is a whole text or just a telling part of it: "fps" is enough to show that
  // the missing field is named.
  const struct {
    const char* name;
    std::string window;
    nlohmann::json args;
    const char* error;
  } refused[] = {
      {"another window's label", "pill", subscribe({{"kind", "screen"}}),
       "Dieses Bild gehört zu einem anderen Fenster."},
      {"an unknown kind", "share", subscribe({{"kind", "video"}}),
       "invalid args `role` for command `frame_subscribe`: unknown variant `video`"},
      {"a role that is no object", "share", subscribe("screen"), "role"},
      {"a size out of range",
       "share",
       {{"windowLabel", "share"},
        {"role", {{"kind", "camera"}}},
        {"size", {{"width", 0}, {"height", 36}}},
        {"fps", 30}},
       "Die Bildgröße ist ungültig."},
      {"no fps",
       "share",
       {{"windowLabel", "share"},
        {"role", {{"kind", "camera"}}},
        {"size", {{"width", 8}, {"height", 8}}}},
       "fps"},
  };
  // The rows go through the dispatch, so argument errors and errors of the command itself both
  // arrive as "error" answers.
  for (const auto& r : refused) {
    const auto out = call("frame_subscribe", r.window, r.args);
    EXPECT_TRUE(out.starts_with("error ") && out.find(r.error) != std::string::npos)
        << r.name << ": " << out;
  }
  // The same resize is tried by another window first and then by the owner, so the window is the
  // only difference between refusal and success.
  EXPECT_EQ(
      call("frame_resize", "pill", {{"subscription", 1}, {"size", {{"width", 8}, {"height", 8}}}}),
      "error Dieses Bild gehört zu einem anderen Fenster.");
  EXPECT_EQ(
      call("frame_resize", "share", {{"subscription", 1}, {"size", {{"width", 8}, {"height", 8}}}}),
      "ok null");
  EXPECT_EQ(call("frame_unsubscribe", "share", {{"subscription", 1}}), "ok null");
  // Asked of the hub itself, since the "ok null" above does not show that the subscription is
  // gone.
  EXPECT_FALSE(rt.hub->owner_of(1));
}

// A role and a size in their array forms, a kind as {"name": null}: read as
// the object forms are; what the forms refuse never reaches the hub.
TEST_F(Module, TheSecondArgumentFormsReadLikeTheFirst) {
  using nlohmann::json;
  // Keeps label and rate fixed, so that only the forms of role and size differ between the rows.
  const auto args = [](json role, json size) {
    return json{{"windowLabel", "share"}, {"role", role}, {"size", size}, {"fps", 30}};
  };
  // The order of the rows matters, because ids are counted: the first two rows get 1 and 2.
  const struct {
    const char* name;
    json args;
    const char* answer;  // the whole answer, or the start of an error
  } rows[] = {
      {"role and size as arrays", args(json::parse(R"(["camera", null])"), json::parse("[64,36]")),
       "ok {\"id\":1}"},
      {"a kind as a one-member map",
       args(json::parse(R"({"kind": {"screen": null}, "peerId": "p"})"),
            json::parse(R"({"width": 64, "height": 36})")),
       "ok {\"id\":2}"},
      {"a role array needs both values", args(json::parse(R"(["camera"])"), json::parse("[64,36]")),
       "error invalid args `role` for command `frame_subscribe`: invalid length"},
      {"a size array needs both values",
       args(json::parse(R"(["camera", null])"), json::parse("[64]")),
       "error invalid args `size` for command `frame_subscribe`: invalid length"},
      {"a kind map with data",
       args(json::parse(R"({"kind": {"screen": 1}})"), json::parse("[64,36]")),
       "error invalid args `role` for command `frame_subscribe`: invalid type"},
      {"a width with a fraction",
       args(json::parse(R"(["camera", null])"), json::parse("[64.5,36]")),
       "error invalid args `size` for command `frame_subscribe`: invalid type"},
  };
  for (const auto& r : rows) {
    const auto out = call("frame_subscribe", "share", r.args);
    // Compares the start only, so the rest of an error text may vary; the two good answers are
    // written out in full.
    EXPECT_TRUE(out.starts_with(r.answer)) << r.name << ": " << out;
  }
  // The array form of a size holds for resize as well. Subscription 1 comes from the first row.
  EXPECT_EQ(call("frame_resize", "share", {{"subscription", 1}, {"size", json::parse("[8,8]")}}),
            "ok null");
}

// Goes through the module's event hook, as the app would, not through frames_on_window_closed
// directly.
TEST_F(Module, ADestroyedWindowLosesItsSubscriptions) {
  ASSERT_EQ(call("frame_subscribe", "share", subscribe({{"kind", "screen"}})), "ok {\"id\":1}");
  // The counterpart to the next event: a resize of the same window must leave the subscription in
  // place, so its end below is due to Destroyed.
  module->on_window_event(app, {"share", surface::WindowEventKind::Resized, {}});
  EXPECT_TRUE(rt.hub->owner_of(1));
  module->on_window_event(app, {"share", surface::WindowEventKind::Destroyed, {}});
  EXPECT_FALSE(rt.hub->owner_of(1));
}

}  // namespace
}  // namespace qev::app::frames
