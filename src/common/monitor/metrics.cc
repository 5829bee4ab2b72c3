/*
 * Registers counter, gauge and histogram families with Metrics and renders them in the Prometheus
 * text format, one HELP/TYPE header per family and one line per series, served on GET. Each family
 * keeps its children in a map keyed by label values. render holds Metrics' mutex for the whole
 * walk, takes each family's mutex only to copy out child pointers, and reads values through each
 * child's own atomic or mutex. Histograms count per bucket and turn the counts cumulative only
 * when a snapshot is taken.
 */
#include "src/common/monitor/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace norvo::metrics {

// 13 bounds in seconds, so a histogram built on them has 14 counts, the last one being +Inf.
const std::vector<double>& networkSecondsBuckets() {
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                              1,     2.5,  5,     10,   20,  30};
  return buckets;
}

void Counter::inc(double v) {
  // Both a negative v and NaN fail v >= 0, so inc(-1) leaves the value unchanged.
  if (!(v >= 0)) return;  // a counter never goes down; NaN is dropped too
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Gauge::add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }

// One count slot per bound plus one for +Inf. lower_bound in observe needs the bounds in ascending
// order.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(bounds.size() + 1, 0) {}

void Histogram::observe(double v) {
  // The first bucket whose upper bound holds v; past the last bound it is the +Inf bucket.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // The bucket is chosen before locking; the lock guards only the counts, sum and count.
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[bucket];
  sum_ += v;
  ++count_;
}

void Histogram::observe(std::chrono::steady_clock::duration d) {
  observe(std::chrono::duration<double>(d).count());
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  std::lock_guard<std::mutex> lock(mu_);
  // A running sum turns per-bucket counts into cumulative ones: {2,0,3,1} becomes {2,2,5,6}, and
  // the last entry equals count.
  std::uint64_t running = 0;
  for (std::uint64_t c : counts_) {
    running += c;
    s.cumulative.push_back(running);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

namespace {

// The text format's escapes: backslash and line feed, and the quotation mark in a quoted label
// value (HELP texts leave it as it is).
std::string escapeText(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `{a="x",b="y"}`, with extra ("le") appended; "" for no labels at all.
std::string labelText(const std::vector<std::string>& names, const LabelValues& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  // Names and values are paired up to the shorter of the two lists.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    // The extra value is written as given; render passes only formatValue output or "+Inf".
    out += std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

void header(std::string& out, std::string_view name, std::string_view help,
            std::string_view type) {
  // HELP text is escaped without the quoted-value rule, so a quotation mark stays as it is.
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeText(help, false), name, type);
}

// The children in label order, as (values, child) pairs, copied out under the family's mutex so
// the values are read after it is released.
template <typename Child>
std::vector<std::pair<LabelValues, const Child*>> childrenOf(
    const std::map<LabelValues, std::unique_ptr<Child>>& children) {
  std::vector<std::pair<LabelValues, const Child*>> out;
  out.reserve(children.size());
  for (const auto& [values, child] : children) out.emplace_back(values, child.get());
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escapeText(value, true); }

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values below 2^53 in magnitude are exact in a double and print without a decimal point:
  // 3.0 becomes "3". Larger or fractional values use fmt's shortest form.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<std::int64_t>(v));
  }
  return fmt::format("{}", v);
}

template <typename Child, typename Make>
Family<Child>& Metrics::add(Entry::Type type,
                            std::unique_ptr<Family<Child>> Entry::*field, std::string name,
                            std::string help, std::vector<std::string> labels, Make make) {
  // Only the member that field points to (counters, gauges or histograms) is set; the type tag
  // tells render which one.
  Entry entry{.type = type, .counters = {}, .gauges = {}, .histograms = {}};
  (entry.*field)
      .reset(new Family<Child>(std::move(name), std::move(help), std::move(labels),
                               std::move(make)));
  Family<Child>& family = *(entry.*field);
  // A family without labels has its one series from the start, so it is written as 0.
  if (family.labels_.empty()) family.with(LabelValues{});
  // The family is built outside Metrics' lock, and only the push is guarded. The returned
  // reference survives entries_ growing, because the family lives on the heap behind a unique_ptr.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
  return family;
}

Family<Counter>& Metrics::counter(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return add(Entry::Type::kCounter, &Entry::counters, std::move(name), std::move(help),
             std::move(labels), [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Metrics::gauge(std::string name, std::string help, std::vector<std::string> labels) {
  return add(Entry::Type::kGauge, &Entry::gauges, std::move(name), std::move(help),
             std::move(labels), [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Metrics::histogram(std::string name, std::string help,
                                      std::vector<double> bounds,
                                      std::vector<std::string> labels) {
  // The bounds move into the maker, and every child histogram gets its own copy.
  return add(Entry::Type::kHistogram, &Entry::histograms, std::move(name), std::move(help),
             std::move(labels),
             [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
}

std::string Metrics::render() const {
  std::string out;
  // Counters and gauges alike: one "name{labels} value" line per child.
  auto writeValues = [&out](const auto& f, std::string_view type) {
    header(out, f.name_, f.help_, type);
    // decltype names the vector type that childrenOf returns for this family's child type.
    decltype(childrenOf(f.children_)) children;
    {
      std::lock_guard<std::mutex> familyLock(f.mu_);
      children = childrenOf(f.children_);
    }
    for (const auto& [values, child] : children) {
      out += f.name_ + labelText(f.labels_, values) + " " + formatValue(child->value()) + "\n";
    }
  };
  // Held for the whole render, so a registration on another thread waits until it ends. Entries
  // come out in registration order.
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& entry : entries_) {
    switch (entry.type) {
      case Entry::Type::kCounter:
        writeValues(*entry.counters, "counter");
        break;
      case Entry::Type::kGauge:
        writeValues(*entry.gauges, "gauge");
        break;
      case Entry::Type::kHistogram: {
        const Family<Histogram>& f = *entry.histograms;
        header(out, f.name_, f.help_, "histogram");
        std::vector<std::pair<LabelValues, const Histogram*>> children;
        {
          std::lock_guard<std::mutex> familyLock(f.mu_);
          children = childrenOf(f.children_);
        }
        for (const auto& [values, child] : children) {
          const Histogram::Snapshot s = child->snapshot();
          // cumulative has one more entry than bounds; that last entry gets le="+Inf".
          for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
            const std::string le = i < s.bounds.size() ? formatValue(s.bounds[i]) : "+Inf";
            out += f.name_ + "_bucket" + labelText(f.labels_, values, "le", le) + " " +
                   std::to_string(s.cumulative[i]) + "\n";
          }
          out += f.name_ + "_sum" + labelText(f.labels_, values) + " " + formatValue(s.sum) + "\n";
          out += f.name_ + "_count" + labelText(f.labels_, values) + " " +
                 std::to_string(s.count) + "\n";
        }
        break;
      }
    }
  }
  return out;
}

http::Response Metrics::handle(const http::Request& request) const {
  if (request.method != "GET") {
    // Only GET is served; any other method gets 405.
    return http::Response::plainError(405, "method not allowed");
  }
  http::Response response;
  response.headers = {{"Content-Type", std::string(kContentType)}};
  // The body is rendered again for each request, with current values.
  response.body = render();
  return response;
}

}  // namespace norvo::metrics
