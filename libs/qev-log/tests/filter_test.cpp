/*
 * Parses directive texts into a Filter and checks which target and level pairs it lets through.
 * Most checks go through allows on a parsed or environment-built filter, while level_mask is
 * compared as a bit pattern. A text with a faulty directive yields no filter at all, and from_env
 * then answers as plain info does. The environment test changes process-wide state, so it ends by
 * clearing the variable.
 */
#include "qev/log/filter.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {
using qev::log::Filter;
using qev::log::Level;

// The most specific target decides, whether it raises or lowers the level: with qev_engine=trace
// and qev_engine::peers=warn, Info from peers is refused while Trace from session passes. A text
// without a bare level leaves other targets at info.
TEST(Filter, Directives) {
  struct Probe { std::string_view target; Level level; bool passes; };
  struct Case { const char* text; std::vector<Probe> probes; };
  const Case cases[] = {
      {"warn", {{"qev_engine::peers", Level::Info, false}, {"x", Level::Warn, true}, {"x", Level::Error, true}}},
      {"qev_engine=debug",
       {{"qev_engine::peers", Level::Debug, true}, {"qev_engine", Level::Debug, true},
        {"qev_signal::client", Level::Debug, false}, {"qev_signal::client", Level::Info, true}}},
      {"error,qev_engine=trace,qev_engine::peers=warn",
       {{"qev_engine::peers", Level::Info, false}, {"qev_engine::peers::ice", Level::Warn, true},
        {"qev_engine::session", Level::Trace, true}, {"qev_app", Level::Warn, false}}},
      {"qev_engine=off", {{"qev_engine::peers", Level::Error, false}, {"qev_app", Level::Info, true}}},
      {" DEBUG , qev_app = Warn ", {{"qev_x", Level::Debug, true}, {"qev_app::diag", Level::Info, false}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    for (const auto& p : c.probes) {
      EXPECT_EQ(f->allows(p.target, p.level), p.passes) << c.text << " / " << p.target << " / " << static_cast<int>(p.level);
    }
  }
}

TEST(Filter, BadDirectivesMakeTheTextUnusable) {
  for (const char* text : {"", ",", "verbose", "info,qev_engine=loud", "=debug", "a=b=c", "qev engine=debug", "info,???"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

// "debug,bogus" must not keep its valid half, so Debug is refused.
TEST(Filter, FromEnvironmentFallsBackToInfo) {
  struct Case { const char* value; bool debug_passes; bool info_passes; };
  const Case cases[] = {
      {nullptr, false, true}, {"debug", true, true}, {"debug,bogus", false, true},
      {"", false, true}, {"\xff", false, true}, {"warn", false, false},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("QEV_LOG", c.value, 1); else unsetenv("QEV_LOG");
    const Filter f = Filter::from_env();
    EXPECT_EQ(f.allows("qev_app", Level::Debug), c.debug_passes) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(f.allows("qev_app", Level::Info), c.info_passes) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QEV_LOG");
}

// The mask joins the levels of the default and the directives: with the default off,
// qev_engine=debug alone gives 0b11110.
TEST(Filter, LevelMaskCoversEveryDirective) {
  EXPECT_EQ(Filter::info().level_mask(), 0b11100);
  EXPECT_EQ(Filter::parse("off,qev_engine=debug")->level_mask(), 0b11110);
  EXPECT_EQ(Filter::parse("off")->level_mask(), 0);
}

}  // namespace
