/*
 * Implements the header lookup, the response builders, the Responder's once-only answer and the
 * exact-path Router. Every copy of a Responder shares one State: an atomic flag lets only the
 * first answer reach the sink, and the State's destructor answers 500 when no copy ever answered.
 * answerAll groups answers by their sink's batchKey so each group goes through a single sendBatch
 * call. Router::serve calls a plain handler directly, or gives an asynchronous handler a ValueSink
 * and waits on it until the answer arrives.
 */
#include "src/common/http/http_types.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "src/common/log/logger.h"
#include "src/common/os/after_round.h"
#include "src/common/text.h"

namespace norvo::http {

// Linear scan where the first match wins, so later duplicates are never seen; a missing header and
// a header with an empty value both give an empty view.
std::string_view findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

Response Response::plainError(int status, std::string_view message) {
  Response response;
  response.status = status;
  // Built in place: an initializer list would copy every string once more.
  response.headers.reserve(2);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

Response Response::json(std::string body) {
  Response response;
  response.headers.reserve(1);
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

Response Response::json(std::vector<std::string> bodyPieces) {
  Response response = json(std::string());
  response.bodyPieces = std::move(bodyPieces);
  return response;
}

std::size_t Response::bodySize() const {
  std::size_t size = body.size();
  for (const std::string& piece : bodyPieces) size += piece.size();
  return size;
}

void Response::flattenBody() {
  if (bodyPieces.empty()) return;
  body.reserve(bodySize());
  for (std::string& piece : bodyPieces) {
    body += piece;
    // Swapping with an empty string frees each piece's buffer as soon as it is copied, so memory
    // peaks near one body size rather than two.
    std::string().swap(piece);
  }
  bodyPieces.clear();
}

Responder::Responder(std::shared_ptr<ResponseSink> sink)
    : state_(std::make_shared<State>(std::move(sink))) {}

Responder::State::~State() {
  // Runs when the last Responder copy goes; the exchange keeps it from answering a second time
  // when a copy already answered.
  if (!answered.exchange(true)) sink->send(Response::plainError(500, "internal error"));
}

void Responder::operator()(Response response) const {
  // exchange returns the old flag, so among racing callers exactly one sees false and sends; the
  // rest drop their response.
  if (!state_->answered.exchange(true)) state_->sink->send(std::move(response));
}

bool Responder::answered() const { return state_->answered.load(); }

void Responder::answerAll(std::vector<std::pair<Responder, Response>>& answers) {
  // Few places per call (one per I/O thread): a short list beats a map.
  std::vector<ResponseSink::Batch> batches;
  for (auto& [responder, response] : answers) {
    State& state = *responder.state_;
    // An already answered responder is skipped and its response is left unmoved.
    if (state.answered.exchange(true)) continue;
    const void* key = state.sink->batchKey();
    // A null key means the sink takes part in no batch, so it is sent to on its own.
    if (key == nullptr) {
      state.sink->send(std::move(response));
      continue;
    }
    // Each batch holds one key only, so its first entry stands for it; sinks A(key1), B(key2),
    // C(key1) give the batches [A, C] and [B].
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const ResponseSink::Batch& b) {
      return b.front().first->batchKey() == key;
    });
    if (batch == batches.end()) batch = batches.emplace(batches.end());
    batch->emplace_back(state.sink, std::move(response));
  }
  for (ResponseSink::Batch& batch : batches) {
    // The sink gets its own pointer because the batch, which holds the reference, is moved into
    // the call.
    std::shared_ptr<ResponseSink> first = batch.front().first;
    first->sendBatch(std::move(batch));
  }
}

void Responder::block(std::function<Response()> work) const {
  Responder self = *this;
  // The task holds a copy of the responder, so the State lives until the task has answered or has
  // been dropped.
  bool queued = state_->sink->runBlocking([self, work = std::move(work)] {
    self(callGuarded("handler", [&] { return work(); }));
  });
  // If the pool refused, answer 503 here; if an answer was already given this call does nothing.
  if (!queued) {
    // Closing the connection too: a server whose pool is exhausted sheds load.
    self(Response{503, {{"Connection", "close"}}, "503 Service Unavailable\n"});
  }
}

Response callGuarded(std::string_view what, const std::function<Response()>& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    Logger::standard().logf("http: {} failed: {}", what, e.what());
  } catch (...) {
    Logger::standard().logf("http: {} failed: unknown exception", what);
  }
  return Response::plainError(500, "internal error");
}

namespace {

// Collects a responder's answer for Router::serve, running blocking work on the caller's thread.
class ValueSink : public ResponseSink {
 public:
  void send(Response response) override {
    std::lock_guard lock(mu_);
    answer_ = std::move(response);
    cv_.notify_all();
  }
  // Runs the task inline, so block() under Router::serve answers on the caller's thread before
  // wait() starts.
  bool runBlocking(std::function<void()> task) override {
    task();
    return true;
  }
  Response wait() {
    // The answer may hang on a step this thread's round put off (waking the thread that answers).
    runPutOffSteps();
    std::unique_lock lock(mu_);
    // The predicate also covers an answer sent before the wait began and any spurious wakeup.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    // Joined so that callers of serve get one body, as on the plain-handler path.
    answer_->flattenBody();
    return std::move(*answer_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Response> answer_;  // guarded by mu_
};

}  // namespace

void Router::handle(std::string path, Handler handler) {
  add(Route{std::move(path), Runs::kInline, std::move(handler), nullptr});
}

void Router::handleBlocking(std::string path, Handler handler) {
  add(Route{std::move(path), Runs::kBlocking, std::move(handler), nullptr});
}

void Router::handleAsync(std::string path, AsyncHandler handler) {
  add(Route{std::move(path), Runs::kInline, nullptr, std::move(handler)});
}

void Router::handleBlockingAsync(std::string path, AsyncHandler handler) {
  add(Route{std::move(path), Runs::kBlocking, nullptr, std::move(handler)});
}

void Router::handleOthersBlocking(Handler handler) {
  // Replaces the built-in 404 route; the replacement runs on the pool.
  notFound_ = Route{"", Runs::kBlocking, std::move(handler), nullptr};
}

void Router::add(Route route) {
  // A second registration of a path replaces the first, so a route table reads top-down.
  for (auto& existing : routes_) {
    if (existing.path == route.path) {
      existing = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

// Exact, case-sensitive comparison; the caller passes the path with its query already removed.
const Router::Route& Router::find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return route;
  }
  return notFound_;
}

Response Router::serve(Request& request) const {
  const Route& route = find(request.path);
  // A non-empty handler marks a plain route; otherwise the route's async member is used.
  if (route.handler) {
    Response response = route.handler(request);
    response.flattenBody();
    return response;
  }
  auto sink = std::make_shared<ValueSink>();
  // If the handler drops its responder without answering, the State destructor sends 500 to the
  // sink, so wait() still returns.
  route.async(request, Responder(sink));
  return sink->wait();
}

Response Router::serve(const Request& request) const {
  // Copied because a handler takes Request& and may move parts out of it.
  Request copy = request;
  return serve(copy);
}

}  // namespace norvo::http
