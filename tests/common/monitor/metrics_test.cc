// The Prometheus text format as written by Metrics, checked by hand and by promtool.
#include "src/common/monitor/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/promtool.h"

namespace norvo::metrics {
namespace {

// Families are written in the order they were registered, while the children of one family come
// out sorted by label value: "a" precedes "b" even though "b" was incremented first.
TEST(Metrics, WritesFamiliesInOrderWithLabelsAndHistogramBuckets) {
  Metrics m;
  Family<Counter>& events = m.counter("norvo_test_events_total", "Events by kind.", {"kind"});
  Gauge& busy = m.gauge("norvo_test_busy", "Busy things.").with(LabelValues{});
  Family<Histogram>& calls =
      m.histogram("norvo_test_call_duration_seconds", "Call time.", {0.125, 1}, {"call"});

  events.with({"b"}).inc();
  events.with({"a"}).inc(2);
  events.with({"a"}).inc();
  // So "a" renders as 3, from 2 + 1.
  events.with({"a"}).inc(-5);  // a counter never goes down
  busy.set(3);
  // A gauge can go down: 3 - 1 renders as 2.
  busy.add(-1);
  Histogram& h = calls.with({"wakeup"});
  h.observe(0.0625);
  h.observe(0.125);  // on a bound: counted in that bound's bucket
  // Buckets are cumulative: le="0.125" holds 0.0625 and 0.125, so 2; le="1" adds nothing, so 2;
  // +Inf holds all 3. The sum is 0.0625 + 0.125 + 7 = 7.1875.
  h.observe(7);

  EXPECT_EQ(m.render(),
            "# HELP norvo_test_events_total Events by kind.\n"
            "# TYPE norvo_test_events_total counter\n"
            "norvo_test_events_total{kind=\"a\"} 3\n"
            "norvo_test_events_total{kind=\"b\"} 1\n"
            "# HELP norvo_test_busy Busy things.\n"
            "# TYPE norvo_test_busy gauge\n"
            "norvo_test_busy 2\n"
            "# HELP norvo_test_call_duration_seconds Call time.\n"
            "# TYPE norvo_test_call_duration_seconds histogram\n"
            "norvo_test_call_duration_seconds_bucket{call=\"wakeup\",le=\"0.125\"} 2\n"
            "norvo_test_call_duration_seconds_bucket{call=\"wakeup\",le=\"1\"} 2\n"
            "norvo_test_call_duration_seconds_bucket{call=\"wakeup\",le=\"+Inf\"} 3\n"
            "norvo_test_call_duration_seconds_sum{call=\"wakeup\"} 7.1875\n"
            "norvo_test_call_duration_seconds_count{call=\"wakeup\"} 3\n");
}

TEST(Metrics, EscapesLabelValuesAndHelpAndFormatsValues) {
  Metrics m;
  // HELP text escapes only backslash and newline, while label values also escape the double quote.
  m.counter("norvo_test_total", "Help with \\ and\nline.", {"v"})
      .with({"quote \" back \\ lf \n end"})
      .inc(0.25);
  EXPECT_EQ(m.render(),
            "# HELP norvo_test_total Help with \\\\ and\\nline.\n"
            "# TYPE norvo_test_total counter\n"
            "norvo_test_total{v=\"quote \\\" back \\\\ lf \\n end\"} 0.25\n");

  // formatValue writes whole numbers with no decimal point, writes infinities as +Inf and -Inf,
  // and writes NaN as NaN.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.005, "0.005"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.text;
}

TEST(Metrics, WrongNumberOfLabelValuesNeverShowsUp) {
  Metrics m;
  Family<Counter>& f = m.counter("norvo_test_total", "Things.", {"a", "b"});
  // A child asked for with one value where the family has two labels is never rendered; only the
  // child with the full pair appears.
  f.with({"only-one"}).inc();
  f.with({"x", "y"}).inc();
  EXPECT_EQ(m.render(),
            "# HELP norvo_test_total Things.\n# TYPE norvo_test_total counter\n"
            "norvo_test_total{a=\"x\",b=\"y\"} 1\n");
}

// A family with no labels that was never updated still renders one sample of 0.
TEST(Metrics, HandlerAnswersGetOnlyWithTheTextFormatType) {
  Metrics m;
  m.counter("norvo_test_total", "Things.");
  http::Request get;
  get.method = "GET";
  get.path = get.target = "/metrics";
  http::Response r = m.handle(get);
  EXPECT_EQ(r.status, 200);
  // The content type is the Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(http::findHeader(r.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.body, "# HELP norvo_test_total Things.\n# TYPE norvo_test_total counter\n"
                    "norvo_test_total 0\n");
  http::Request post = get;
  post.method = "POST";
  // Methods other than GET are refused with 405.
  EXPECT_EQ(m.handle(post).status, 405);
}

TEST(Metrics, PromtoolAcceptsEveryKindOfFamily) {
  // The test is skipped rather than failed when promtool cannot be run.
  if (!test::havePromtool()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  Metrics m;
  // A label value with quotes and a newline checks that the escaping is accepted by the external
  // parser as well.
  m.counter("norvo_test_requests_total", "Requests by result.", {"result"})
      .with({"a \"b\"\n"})
      .inc();
  m.counter("norvo_test_unlabelled_total", "No labels.");
  m.gauge("norvo_test_queue_length", "Queue length.").with(LabelValues{}).set(2);
  m.histogram("norvo_test_latency_seconds", "Latency.", networkSecondsBuckets())
      .with(LabelValues{})
      .observe(0.3);
  // A labelled histogram family with no children yet must also pass the check.
  m.histogram("norvo_test_call_duration_seconds", "Calls.", networkSecondsBuckets(), {"call"});
  test::PromtoolResult checked = test::promtoolCheck(m.render());
  EXPECT_EQ(checked.exitStatus, 0) << checked.output << "\n" << m.render();
  // Beyond the exit status, promtool must print nothing at all.
  EXPECT_EQ(checked.output, "");
}

}  // namespace
}  // namespace norvo::metrics
