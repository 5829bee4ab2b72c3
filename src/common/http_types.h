// Plain HTTP request and response values shared by the server and the client.
//
// Handlers are plain functions from Request to Response; sockets and threads live elsewhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named name (letter case ignored), or "".
std::string_view findHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, query included
  std::string path;    // target without its query
  Headers headers;
  std::string body;  // the body, cut to the server's body limit when one is set
  bool bodyTruncated = false;
  // The body broke off (the client closed or stopped sending in time, or sent a malformed chunk):
  // body holds what arrived, and the connection closes after the answer.
  bool bodyIncomplete = false;
  // The peer's IP address as text ("127.0.0.1", "::1"; IPv4-mapped IPv6 addresses in their
  // IPv4 form), "" when unknown. Set by the server, for rules about who may call a path.
  std::string remoteAddress;

  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
  // "nosniff", body message + "\n".
  static Response plainError(int status, std::string_view message);
  // Status 200, Content-Type "application/json", body as given (callers end it with "\n").
  static Response json(std::string body);
};

using Handler = std::function<Response(const Request&)>;

// Exact-path routing. Every method reaches the handler; an unknown path gets the standard
// 404 answer (plain-text error reply "404 page not found").
//
// A route may be declared non-blocking: its handler returns at once, never waiting on a lock or
// a call that another handler may hold up (a health check). The server runs such handlers on its
// I/O threads, so they answer even while every other handler is stuck.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void handleNonBlocking(std::string path, Handler handler);
  Response serve(const Request& request) const;
  // Whether path leads to a non-blocking route (the 404 answer counts as one).
  bool isNonBlocking(std::string_view path) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    bool nonBlocking = false;
  };
  void add(std::string path, Handler handler, bool nonBlocking);

  std::vector<Route> routes_;
};

}  // namespace norvo::http
