// Metrics updated from many threads while the page is written: no update is lost and every
// written page is consistent (a histogram's count equals its +Inf bucket).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/common/monitor/metrics.h"

namespace norvo::metrics {
namespace {

TEST(MetricsConcurrency, UpdatesFromManyThreadsAreAllCounted) {
  Metrics m;
  Family<Counter>& counters = m.counter("norvo_test_total", "Things.", {"worker"});
  Gauge& gauge = m.gauge("norvo_test_level", "Level.").with(LabelValues{});
  Histogram& h = m.histogram("norvo_test_seconds", "Time.", {0.5}).with(LabelValues{});

  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string page = m.render();
      // The +Inf bucket and the count are written from one snapshot.
      const std::size_t inf = page.find("le=\"+Inf\"} ");
      const std::size_t count = page.find("norvo_test_seconds_count ");
      if (inf == std::string::npos || count == std::string::npos) continue;
      const std::string a = page.substr(inf + 11, page.find('\n', inf) - inf - 11);
      const std::string b = page.substr(count + 25, page.find('\n', count) - count - 25);
      ASSERT_EQ(a, b) << page;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        counters.with({std::to_string(t % 2)}).inc();
        gauge.add(1);
        h.observe(i % 2 == 0 ? 0.1 : 1.0);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(counters.with({"0"}).value() + counters.with({"1"}).value(), kThreads * kRounds);
  EXPECT_EQ(gauge.value(), kThreads * kRounds);
  EXPECT_EQ(h.snapshot().count, static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_EQ(h.snapshot().cumulative.front(), static_cast<std::uint64_t>(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace norvo::metrics
