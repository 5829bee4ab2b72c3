// Plain HTTP request and response values shared by the server and the client.
//
// Handlers are plain functions from Request to Response, or answer later through a Responder;
// sockets and threads live elsewhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
  // A large body put together from parts, sent one after the other as they are, never joined
  // into one buffer; body is then empty. The server writes them in one gather write and lets
  // each go once it is out; callers that want the body as a value get it joined (flattenBody).
  // (The "= {}" lets positional initializers leave it out without a warning.)
  std::vector<std::string> bodyPieces = {};

  // The body's size, pieces included: what Content-Length says.
  std::size_t bodySize() const;
  // Joins the pieces into body.
  void flattenBody();

  // The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
  // "nosniff", body message + "\n".
  static Response plainError(int status, std::string_view message);
  // Status 200, Content-Type "application/json", body as given (callers end it with "\n").
  static Response json(std::string body);
  // The same, with the body in pieces.
  static Response json(std::vector<std::string> bodyPieces);
};

// A handler may take what it keeps from the request (its body above all) by move.
using Handler = std::function<Response(Request&)>;

// Where a Responder's answer goes: implemented by the server's connections, and by
// Router::serve for callers that want the answer as a value.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the answer; called at most once.
  virtual void send(Response response) = 0;
  // Runs task where it may block (the server's worker pool); false when it cannot be run.
  virtual bool runBlocking(std::function<void()> task) = 0;

  // Answers bound for one place at a time: sinks with the same non-null key hand a batch over in
  // one go (a connection's answers are written by its I/O thread, woken once for the lot).
  using Batch = std::vector<std::pair<std::shared_ptr<ResponseSink>, Response>>;
  virtual const void* batchKey() const { return nullptr; }
  // Sends each answer of batch, whose sinks all have this sink's batchKey().
  virtual void sendBatch(Batch batch) {
    for (auto& [sink, response] : batch) sink->send(std::move(response));
  }
};

// The way an asynchronous handler answers. It may be copied and handed to any thread; the first
// call sends the answer, later calls do nothing, and a call after the connection closed does
// nothing either. When the last copy goes without a call, the request is answered 500
// "internal error", so a lost responder never leaves a client waiting.
class Responder {
 public:
  explicit Responder(std::shared_ptr<ResponseSink> sink);

  void operator()(Response response) const;
  // Runs work on the server's worker pool and answers with what it returns: for a step that may
  // block (a lock held across slow calls, a write that may wait). An exception from work is
  // logged and answered 500; a pool that cannot take the work answers 503.
  void block(std::function<Response()> work) const;
  // Whether an answer was given (by any copy).
  bool answered() const;

  // Gives each responder its answer, as calling it would, and hands the answers bound for the
  // same I/O thread over together, so a thread that answers many requests at once wakes each
  // I/O thread once rather than once per request.
  static void answerAll(std::vector<std::pair<Responder, Response>>& answers);

 private:
  struct State {
    explicit State(std::shared_ptr<ResponseSink> s) : sink(std::move(s)) {}
    ~State();
    std::shared_ptr<ResponseSink> sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// Runs call; an exception escaping it is logged once with its what() ("http: <what> failed: ...")
// and becomes the answer 500 "internal error".
Response callGuarded(std::string_view what, const std::function<Response()>& call);

// A handler that answers through a responder, now or later, from any thread.
using AsyncHandler = std::function<void(Request&, Responder)>;

// Exact-path routing. Every method reaches the handler; an unknown path gets the standard
// 404 answer (plain-text error reply "404 page not found").
//
// Where a handler runs: by default on the connection's I/O thread, so it must never wait on a
// lock or a call that may be held up (it would stall every connection of that thread). A route
// declared blocking runs on the server's worker pool, which grows on demand, so a handler stuck
// for seconds delays nothing else. An asynchronous route runs on the I/O thread and answers
// through its Responder, which it may hand to another thread or send to the pool with
// Responder::block (for a lock that is usually free: try it inline, block only when taken).
class Router {
 public:
  enum class Runs { kInline, kBlocking };
  struct Route {
    std::string path;
    Runs runs = Runs::kInline;
    Handler handler;     // either this
    AsyncHandler async;  // or this
  };

  void handle(std::string path, Handler handler);
  void handleBlocking(std::string path, Handler handler);
  void handleAsync(std::string path, AsyncHandler handler);
  void handleBlockingAsync(std::string path, AsyncHandler handler);
  // Answers every path without a route of its own (404 until set), on the pool.
  void handleOthersBlocking(Handler handler);

  // The answer for request, wherever the route runs (on the calling thread; a responder handed
  // elsewhere is waited for). For tests and in-process callers.
  Response serve(Request& request) const;
  Response serve(Request&& request) const { return serve(request); }
  Response serve(const Request& request) const;

  // The route for path; the 404 answer (inline) for an unknown one.
  const Route& find(std::string_view path) const;
  // Whether path's handler runs on the I/O thread (the 404 answer counts as one).
  bool isNonBlocking(std::string_view path) const { return find(path).runs == Runs::kInline; }

 private:
  void add(Route route);

  std::vector<Route> routes_;
  Route notFound_ = Route{"", Runs::kInline,
                          [](Request&) { return Response::plainError(404, "404 page not found"); },
                          nullptr};

};

}  // namespace norvo::http
