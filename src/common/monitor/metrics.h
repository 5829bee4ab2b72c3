// Counters, gauges and histograms for a service's /metrics page, written in the Prometheus text
// exposition format, version 0.0.4.
//
// A Metrics registry holds families (one metric name, its help text, its label names); a family
// hands out one child per list of label values, created on first use and kept for the life of the
// registry, so a reference to a child stays valid and can be kept by the code that updates it.
// Label values are meant to come from small fixed sets: callers map outside input (event names,
// user names) onto such a set before using it as a label, so the number of series stays bounded.
//
// Thread-safety: everything here may be used from any thread. Counter and gauge updates are
// lock-free; a histogram child has a mutex of its own, held only for one observation or one read.
// A family's mutex guards its map of children and is held only to find or add a child. None of
// them is ever held while calling out, so writing the page never waits for a service's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/http/http_types.h"

namespace norvo::metrics {

// The Content-Type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Buckets for durations of network calls, in seconds: 5 ms to 30 s.
const std::vector<double>& networkSecondsBuckets();

class Counter {
 public:
  // Adds v (not negative).
  void inc(double v = 1);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // bounds: upper bounds, strictly increasing, without +Inf (added when written).
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double v);
  void observe(std::chrono::steady_clock::duration d);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then one for +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;  // constant after construction
  mutable std::mutex mu_;             // guards the three fields below
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// Times a scope and observes the elapsed time into a histogram when it ends.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { h_.observe(std::chrono::steady_clock::now() - start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& h_;
  const std::chrono::steady_clock::time_point start_;
};

using LabelValues = std::vector<std::string>;

template <typename Child>
class Family {
 public:
  // The child for these label values (as many as the family has label names), created at 0 on
  // first use. A wrong number of values is a programming error; it is given a child of its own
  // that is never written, so it shows up as a missing series rather than a crash.
  Child& with(const LabelValues& values);
  Child& with(std::initializer_list<std::string_view> values) {
    return with(LabelValues(values.begin(), values.end()));
  }

 private:
  friend class Metrics;
  template <typename F>
  Family(std::string name, std::string help, std::vector<std::string> labels, F make)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)),
        make_(std::move(make)) {}

  // Constant after construction.
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labels_;
  const std::function<std::unique_ptr<Child>()> make_;

  mutable std::mutex mu_;  // guards children_ (the map, not the children's values)
  std::map<LabelValues, std::unique_ptr<Child>> children_;
  std::unique_ptr<Child> misfit_;  // guarded by mu_
};

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Names follow Prometheus conventions ("norvo_" prefix, "_total" for counters, base units such
  // as "_seconds" and "_bytes"). Families are written in the order they were added.
  Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                               std::vector<std::string> labels = {});

  // The whole page in the text format, each line ended by a line feed.
  std::string render() const;
  // GET answers the page with kContentType; other methods get the plain-text 405.
  http::Response handle(const http::Request& request) const;

 private:
  struct Entry {
    enum class Type { kCounter, kGauge, kHistogram } type;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
  };
  // Adds a family of children made by make, kept in the entry's field for their type.
  template <typename Child, typename Make>
  Family<Child>& add(Entry::Type type, std::unique_ptr<Family<Child>> Entry::*field,
                     std::string name, std::string help, std::vector<std::string> labels,
                     Make make);

  mutable std::mutex mu_;  // guards entries_ (families are only added, never removed)
  std::vector<Entry> entries_;
};

// The text format's escaping of a label value (backslash, quotation mark, line feed).
std::string escapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, others in their shortest exact form; "+Inf",
// "-Inf", "NaN".
std::string formatValue(double v);

template <typename Child>
Child& Family<Child>::with(const LabelValues& values) {
  std::lock_guard<std::mutex> lock(mu_);
  if (values.size() != labels_.size()) {
    if (!misfit_) misfit_ = make_();
    return *misfit_;
  }
  std::unique_ptr<Child>& child = children_[values];
  if (!child) child = make_();
  return *child;
}

}  // namespace norvo::metrics
