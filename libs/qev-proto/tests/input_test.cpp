// Remote-input frames: the field set of each kind, encoding and decoding, and
// the held-input sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "qev/proto/input.hpp"

namespace qev::proto {
namespace {

using K = ControlInputKind;
using test::error_text;

// Sets the kind and position and leaves the other optional members unset. The default is the
// middle of the 0 to 1 range, so a test can name just the coordinate it cares about.
ControlInput at(K kind, double x = 0.5, double y = 0.5) {
  ControlInput in;
  in.kind = kind;
  in.x = x;
  in.y = y;
  return in;
}
ControlInput key(K kind, std::uint16_t code) {
  ControlInput in;
  in.kind = kind;
  in.keyCode = code;
  return in;
}
ControlInput scroll(double dx, double dy) {
  ControlInput in;
  in.kind = K::Scroll;
  in.scrollDx = dx;
  in.scrollDy = dy;
  return in;
}
// Keeps the keys exactly as given, without sorting or removing repeats, so that tests can build
// lists that validation has to refuse.
ControlInput sync(std::vector<std::uint16_t> keys, bool primary) {
  ControlInput in;
  in.kind = K::HeldSync;
  in.heldKeys = std::move(keys);
  in.primaryButtonDown = primary;
  return in;
}
// Takes the input by value, lets f edit that copy and returns it, so a table row can change one
// member within an expression.
template <class F>
ControlInput with(ControlInput in, F f) {
  f(in);
  return in;
}

// A kind needs its required members and refuses those that belong to other kinds. Presence counts,
// not value: a mouse move with flags set to 0 fails although 0 is an accepted flags value on a
// key.
TEST(ControlInputValidate, FieldSetPerKind) {
  // Comparisons with NaN are false, so a test such as "below 0 or above 1" would let it through.
  // Range checks have to be written so that NaN fails.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Codes 0 to 63 fill a held list to its limit of 64; the second list has one more and is
  // otherwise just as well formed.
  std::vector<std::uint16_t> keys64, keys65;
  for (std::uint16_t k = 0; k < 64; ++k) keys64.push_back(k);
  for (std::uint16_t k = 0; k < 65; ++k) keys65.push_back(k);
  struct Case {
    std::string_view name;
    ControlInput in;
    bool valid;
  };
  // Positions run from 0 to 1 inclusive, scroll distances from -4096 to 4096, and key codes up to
  // 127. The flags mask 0xBF0000 covers bits 16 to 21 and bit 23, so bits 22 and 24 are refused.
  // Held keys must strictly increase: [3,3] fails as a repeat and [5,4] as out of order, which
  // leaves a single way to write a given set.
  const Case cases[] = {
      {"x 0 and y 1", at(K::MouseMove, 0.0, 1.0), true},
      {"x 1.0000001", at(K::MouseMove, 1.0000001), false},
      {"x -0.0000001", at(K::Click, -0.0000001), false},
      {"x NaN", at(K::MouseDrag, nan), false},
      {"y infinity", at(K::MouseUp, 0.5, inf), false},
      {"move without y", with(at(K::MouseMove), [](auto& i) { i.y.reset(); }), false},
      {"down clickCount 3", with(at(K::MouseDown), [](auto& i) { i.clickCount = 3; }), true},
      {"down clickCount 4", with(at(K::MouseDown), [](auto& i) { i.clickCount = 4; }), false},
      {"down clickCount 0", with(at(K::MouseDown), [](auto& i) { i.clickCount = 0; }), false},
      {"down without clickCount", at(K::MouseDown), true},
      {"click with clickCount", with(at(K::Click), [](auto& i) { i.clickCount = 1; }), false},
      {"up with clickCount", with(at(K::MouseUp), [](auto& i) { i.clickCount = 1; }), false},
      {"move with keyCode", with(at(K::MouseMove), [](auto& i) { i.keyCode = 1; }), false},
      {"move with flags", with(at(K::MouseMove), [](auto& i) { i.flags = 0; }), false},
      {"move with scrollDx", with(at(K::MouseMove), [](auto& i) { i.scrollDx = 1; }), false},
      {"move with heldKeys", with(at(K::MouseMove), [](auto& i) { i.heldKeys.emplace(); }), false},
      {"move with primary", with(at(K::RightClick), [](auto& i) { i.primaryButtonDown = false; }), false},
      {"scroll at the limits", scroll(-4096.0, 4096.0), true},
      {"scroll 4096.5", scroll(4096.5, 0), false},
      {"scroll NaN", scroll(nan, 0), false},
      {"scroll without dy", with(scroll(1, 1), [](auto& i) { i.scrollDy.reset(); }), false},
      {"scroll with x", with(scroll(1, 1), [](auto& i) { i.x = 0.5; }), false},
      {"keyDown 127", key(K::KeyDown, 127), true},
      {"keyDown 128", key(K::KeyDown, 128), false},
      {"keyUp without code", with(key(K::KeyUp, 1), [](auto& i) { i.keyCode.reset(); }), false},
      {"flags 0xBF0000", with(key(K::KeyDown, 1), [](auto& i) { i.flags = 0xBF0000; }), true},
      {"flags 0", with(key(K::KeyDown, 1), [](auto& i) { i.flags = 0; }), true},
      {"flags bit 22", with(key(K::KeyDown, 1), [](auto& i) { i.flags = 1u << 22; }), false},
      {"flags bit 24", with(key(K::KeyUp, 1), [](auto& i) { i.flags = 1u << 24; }), false},
      {"sync empty", sync({}, false), true},
      {"sync [3,3]", sync({3, 3}, false), false},
      {"sync [5,4]", sync({5, 4}, false), false},
      {"sync 64 keys", sync(keys64, true), true},
      {"sync 65 keys", sync(keys65, true), false},
      {"sync key 128", sync({128}, true), false},
      {"sync without primary", with(sync({}, false), [](auto& i) { i.primaryButtonDown.reset(); }), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.in.validate().ok(), c.valid) << c.name;
  // The error names `input` as a whole and does not say which member was wrong.
  EXPECT_EQ(error_text(at(K::MouseMove, 2.0).validate()), "field `input` has an invalid value");
}

TEST(ControlInputFrameCodec, EncodesCompactlyAndDecodesBack) {
  // The expected text shows two writing rules: unset members are omitted, and the double 1.0 is
  // written as 1. Decoding turns it back into the same double.
  ControlInputFrame f{7, 3, 9, with(at(K::MouseDown, 0.25, 1.0), [](auto& i) { i.clickCount = 2; })};
  auto text = f.encode();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"shareId":7,"generation":3,"sequence":9,"input":{"kind":"mouseDown","x":0.25,"y":1,"clickCount":2}})");
  auto back = ControlInputFrame::decode(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), f);

  std::vector<std::uint16_t> keys;
  // The 64 highest codes give the longest list: 36 codes of two digits and 28 of three make 156
  // digits and 63 commas. With the largest ids and `false`, the frame has 375 bytes, well below
  // the 1024 limit.
  for (std::uint16_t k = 64; k < 128; ++k) keys.push_back(k);
  ControlInputFrame longest{0xFFFFFFFFu, UINT64_MAX, UINT64_MAX, sync(keys, false)};
  auto longest_text = longest.encode();
  ASSERT_TRUE(longest_text.ok());
  EXPECT_EQ(longest_text->size(), 375u);
  EXPECT_EQ(ControlInputFrame::decode(*longest_text).value(), longest);

  // Doubles have to survive the text form exactly. -0.1 has no exact binary value and 1e-300 needs
  // an exponent, so rounding in the writer would break the equality.
  ControlInputFrame odd{1, 1, 1, with(scroll(-0.1, 1e-300), [](auto&) {})};
  EXPECT_EQ(ControlInputFrame::decode(*odd.encode()).value(), odd);
}

TEST(ControlInputFrameCodec, RefusalsInOrder) {
  // Both counters are zero and the error names the generation, so it is checked before the
  // sequence. Setting it to 1 then brings out the sequence error.
  ControlInputFrame zero{1, 0, 0, at(K::Click)};
  EXPECT_EQ(error_text(zero.encode()), "field `generation` has an invalid value");
  zero.generation = 1;
  EXPECT_EQ(error_text(zero.encode()), "field `sequence` has an invalid value");
  EXPECT_EQ(error_text(ControlInputFrame{1, 1, 1, at(K::Click, 3)}.encode()), "field `input` has an invalid value");

  struct Case {
    std::string_view name;
    std::string frame;
    std::string want;
  };
  // A valid frame with an unknown member `xx`, which decoding ignores. Padded with spaces to
  // exactly 1024 bytes, it has to pass.
  std::string ok = R"({"shareId":1,"generation":1,"sequence":1,"input":{"kind":"click","x":0,"y":0,"xx":null}})";
  std::string exact = ok;
  exact.append(1024 - exact.size(), ' ');
  // A frame may also be an array holding shareId, generation, sequence and input in that order,
  // which keeps these rows short. A null x reads as unset, so the frame parses and validation
  // refuses it, whereas clickCount 256 already fails while parsing. With both counters 0 the
  // generation is named first. Brackets inside strings do not count towards the depth, even after
  // an escaped quote.
  const Case cases[] = {
      {"empty", "", "frame is empty"},
      {"1025 bytes", std::string(1025, ' '), "frame of 1025 bytes exceeds the limit of 1024 bytes"},
      {"1024 bytes", exact, "<ok>"},
      {"17 deep", std::string(17, '['), "JSON frame nests deeper than 16 levels"},
      {"17 in a string", R"({"a":")" + std::string(17, '[') + R"("})", "malformed JSON frame (Data)"},
      {"17 after escaped quote", R"({"a":"\")" + std::string(17, '{') + R"("})", "malformed JSON frame (Data)"},
      {"null x is missing x", R"([1,1,1,{"kind":"click","x":null,"y":0}])", "field `input` has an invalid value"},
      {"clickCount 256", R"([1,1,1,{"kind":"mouseDown","x":0,"y":0,"clickCount":256}])", "malformed JSON frame (Data)"},
      {"truncated", R"([1,1,1,{"kind":"click")", "malformed JSON frame (Eof)"},
      {"generation 0", R"([1,0,0,{"kind":"click","x":0,"y":0}])", "field `generation` has an invalid value"},
      {"generation -0", R"([1,-0,1,{"kind":"click","x":0,"y":0}])", "malformed JSON frame (Data)"},
      {"generation -1", R"([1,-1,1,{"kind":"click","x":0,"y":0}])", "malformed JSON frame (Data)"},
      {"sequence 0", R"([1,1,0,{"kind":"click","x":0,"y":0}])", "field `sequence` has an invalid value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(ControlInputFrame::decode(c.frame)), c.want) << c.name;
}

// apply accepts an input if it fits what is held so far, and records button and key changes. The
// steps share one state, so their order is part of the test.
TEST(HeldInputState, FollowsButtonAndKeys) {
  struct Step {
    ControlInput in;
    bool accepted;
  };
  // A press is accepted once, and until the release a move or click is refused while drag and
  // scroll pass. After the release it is the other way round for drag and move. The last step
  // would fit the state but has x = 9, so apply also validates the input itself.
  const Step pointer[] = {
      {at(K::MouseUp), false},  {at(K::MouseDown), true}, {at(K::MouseDown), false}, {at(K::MouseMove), false},
      {at(K::Click), false},    {at(K::MouseDrag), true}, {scroll(1, 1), true},      {at(K::MouseUp), true},
      {at(K::MouseDrag), false}, {at(K::MouseMove), true}, {at(K::RightClick), true}, {at(K::MouseMove, 9), false},
  };
  // Refused steps must leave the state alone: after the refused second press, the drag and the
  // release are still accepted.
  HeldInputState s;
  int i = 0;
  for (const auto& step : pointer) EXPECT_EQ(s.apply(step.in), step.accepted) << "pointer step " << i++;

  HeldInputState k;
  // Code 0 is a real key, so releasing it before it was pressed is refused like for other keys.
  EXPECT_FALSE(k.apply(key(K::KeyUp, 0)));
  EXPECT_TRUE(k.apply(key(K::KeyDown, 56)));
  // A second press of a held key is refused; repeats are not merged silently.
  EXPECT_FALSE(k.apply(key(K::KeyDown, 56)));
  EXPECT_TRUE(k.apply(key(K::KeyDown, 0)));
  // A sync is a comparison with the recorded state, not an update of it. Both the key list and the
  // button have to match.
  EXPECT_TRUE(k.apply(sync({0, 56}, false)));
  EXPECT_FALSE(k.apply(sync({0, 56}, true)));
  // Key 56 is missing from this list, so it is refused. The key stays held, which the accepted
  // release on the next line confirms.
  EXPECT_FALSE(k.apply(sync({0}, false)));
  EXPECT_TRUE(k.apply(key(K::KeyUp, 56)));
  EXPECT_TRUE(k.apply(sync({0}, false)));
  EXPECT_EQ(k.held, (std::set<std::uint16_t>{0}));

  HeldInputState full;
  for (std::uint16_t c = 0; c < 64; ++c) ASSERT_TRUE(full.apply(key(K::KeyDown, c)));
  // The 65th key is refused and the set stays at 64, the same limit as a held list, so a sync can
  // still list the whole state.
  EXPECT_FALSE(full.apply(key(K::KeyDown, 100)));
  EXPECT_EQ(full.held.size(), 64u);
}

}  // namespace
}  // namespace qev::proto
