/*
 * Header lookup, the two canned replies and exact-path routing for the server. The router keeps
 * its routes in a vector that is searched in order. Because a repeated registration replaces the
 * earlier one, each path is stored once, and serve() and isNonBlocking() agree on which route a
 * path reaches.
 */
#include "src/common/http_types.h"

#include "src/common/text.h"

namespace norvo::http {

// The search is linear and returns the first match. A missing header and an empty value both give
// "". The view points into headers and is valid only while headers lives.
std::string_view findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

Response Response::plainError(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

Response Response::json(std::string body) {
  Response response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

void Router::handle(std::string path, Handler handler) {
  add(std::move(path), std::move(handler), false);
}

void Router::handleNonBlocking(std::string path, Handler handler) {
  add(std::move(path), std::move(handler), true);
}

void Router::add(std::string path, Handler handler, bool nonBlocking) {
  // A second registration of a path replaces the first, so a route table reads top-down.
  for (auto& route : routes_) {
    if (route.path == path) {
      route.handler = std::move(handler);
      route.nonBlocking = nonBlocking;
      return;
    }
  }
  routes_.push_back(Route{std::move(path), std::move(handler), nonBlocking});
}

// Matches request.path, which excludes the query, so "/x?a=1" reaches "/x".
Response Router::serve(const Request& request) const {
  for (const auto& route : routes_) {
    if (route.path == request.path) return route.handler(request);
  }
  return Response::plainError(404, "404 page not found");
}

bool Router::isNonBlocking(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return route.nonBlocking;
  }
  // An unknown path gets the 404 reply from serve(), which never blocks.
  return true;
}

}  // namespace norvo::http
