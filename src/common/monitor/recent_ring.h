// The last few things a service saw, for its GET /events page: a ring of rows that keeps the
// newest ones and drops the oldest beyond its capacity.
//
// Thread-safety: none of its own. The owner guards a ring with the mutex that also guards what
// belongs with it, and copies it out under that mutex before writing a page.
#pragma once

#include <cstddef>
#include <deque>
#include <ranges>
#include <utility>

#include "src/common/http/http_types.h"

namespace norvo::monitor {

template <typename Row>
class RecentRing {
 public:
  explicit RecentRing(std::size_t capacity) : capacity_(capacity) {}

  // Adds the row as the newest, dropping the oldest ones beyond the capacity.
  void push(Row row) {
    rows_.push_back(std::move(row));
    while (rows_.size() > capacity_) rows_.pop_front();
  }

  std::size_t size() const { return rows_.size(); }

  // Newest first, for pages and for finding a recent row to update.
  auto newestFirst() { return std::views::reverse(rows_); }
  auto newestFirst() const { return std::views::reverse(rows_); }
  // The same as iterators: rbegin() is the newest row.
  auto rbegin() { return rows_.rbegin(); }
  auto rend() { return rows_.rend(); }
  auto rbegin() const { return rows_.rbegin(); }
  auto rend() const { return rows_.rend(); }

 private:
  std::size_t capacity_;
  std::deque<Row> rows_;  // oldest first, at most capacity_
};

// GET /events: the page json() writes, and a line feed; other methods get the plain-text 405.
template <typename MakeJson>
http::Response eventsResponse(const http::Request& request, MakeJson json) {
  if (request.method != "GET") return http::Response::plainError(405, "method not allowed");
  return http::Response::json(json() + "\n");
}

}  // namespace norvo::monitor
