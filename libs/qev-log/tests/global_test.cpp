// Installs the process-wide subscriber, so it runs in its own program.
#include <atomic>

#include <gtest/gtest.h>

#include "qev/log/filter.hpp"
#include "qev/log/log.hpp"

namespace {
using qev::log::Filter;
using qev::log::Level;

class LoggingSubscriber : public qev::log::Subscriber {
 public:
  void on_event(const qev::log::Event& e) override {
    ++seen;
    QEV_ERROR("qev_app").msg("from inside {}", e.target());  // must not recurse
  }
  std::atomic<int> seen{0};
};

TEST(Log, GlobalSubscriberIsSetOnceAndNeverReentered) {
  EXPECT_FALSE(qev::log::enabled("qev_app", Level::Error));  // nothing installed, nothing enabled
  auto sub = std::make_unique<LoggingSubscriber>();
  LoggingSubscriber* raw = sub.get();
  ASSERT_TRUE(qev::log::set_global_subscriber(std::move(sub), Filter::info()));
  EXPECT_FALSE(qev::log::set_global_subscriber(std::make_unique<LoggingSubscriber>(), Filter::everything()));
  QEV_INFO("qev_app").msg("one");
  QEV_DEBUG("qev_app").msg("filtered");
  EXPECT_EQ(raw->seen, 1);
}

}  // namespace
