#include "src/common/http/http_request_reading.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/http/http_connection.h"

namespace norvo::http {

ssize_t receiveSome(int fd, char* buf, std::size_t size) {
  ssize_t got;
  do {
    got = ::recv(fd, buf, size, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

void Connection::onReadable() {
  if (phase_ == Phase::kDone || phase_ == Phase::kHandling || phase_ == Phase::kWriting) return;
  if (phase_ == Phase::kBody) {
    if (std::size_t room = body_->directRoom(); room > 0) return readBodyDirect(room);
  }
  thread_local std::array<char, kReadChunk> chunk;
  ssize_t got = receiveSome(fd_, chunk.data(), chunk.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return waitReadable();
  }
  if (got <= 0) {
    // Closed or reset by the client, or shut down by the server.
    if (phase_ == Phase::kBody) return onBodyEnded(false);
    return finish();
  }
  auto n = static_cast<std::size_t>(got);
  // A short read emptied the socket: the next bytes raise a new event. Once the peer closed,
  // no event follows, so reading goes on until it tells the end.
  if (n < chunk.size() && !peerClosed_) readable_ = false;
  std::string_view bytes(chunk.data(), n);
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kHead:
      if (in_.empty() && headInPlace(bytes)) return;
      in_.append(bytes);
      return onHeadBytes();
    case Phase::kBody:
      if (!consumeBody(bytes)) waitReadable();
      return;
    case Phase::kLingering:
      return waitReadable();  // dropped
    default:
      return;
  }
}

// The body goes from the socket into the request's own string: no copy on the way. The string
// grows with what arrived (a read asks for at most as much again as the body holds, or a read
// chunk), never by what the client announced.
void Connection::readBodyDirect(std::size_t room) {
  std::string& body = body_->body();
  std::size_t had = body.size();
  std::size_t want = std::min(room, std::max(kReadChunk, had));
  ssize_t got = -1;
  int error = 0;
  body.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
    got = receiveSome(fd_, data + had, want);
    error = errno;
    return had + (got > 0 ? static_cast<std::size_t>(got) : 0);
  });
  if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    readable_ = false;
    return waitReadable();
  }
  if (got <= 0) return onBodyEnded(false);
  auto n = static_cast<std::size_t>(got);
  if (n < want && !peerClosed_) readable_ = false;
  bodyReceived_ += n;
  body_->received(n);
  if (!afterBodyBytes()) waitReadable();
}

bool Connection::headInPlace(std::string_view bytes) {
  if (skipEmptyLines(bytes) > 0) return false;  // rare: the buffered path drops them
  std::size_t end = findHeadEnd(bytes);
  if (end == std::string::npos) return false;
  if (phase_ == Phase::kIdle) {
    phase_ = Phase::kHead;
    shared_.setIdle(this, false);
  }
  HeadParse parse = parseRequestHead(bytes.substr(0, end), shared_.options.maxHeaderBytes);
  if (parse.outcome != HeadParse::Outcome::kComplete) {
    rejectRequest(parse.outcome == HeadParse::Outcome::kReject ? parse.status : 400,
                  parse.outcome == HeadParse::Outcome::kReject ? parse.message : "400 Bad Request");
    return true;
  }
  onHead(std::move(parse.head), bytes.substr(parse.consumed));
  return true;
}

void Connection::onHeadBytes() {
  const ServerOptions& o = shared_.options;
  if (scanFrom_ == 0) {
    // Empty lines before a request are dropped as they come, so they cost no memory, and they do
    // not count as the start of a request (or a client could keep an idle connection forever).
    std::size_t empty = skipEmptyLines(in_);
    if (empty > 0) in_.erase(0, empty);
    if (in_.empty()) {
      if (phase_ == Phase::kHead) {
        phase_ = Phase::kIdle;
        if (!shared_.setIdle(this, true)) return finish();
      }
      return waitReadable();
    }
  }
  if (phase_ == Phase::kIdle) {
    phase_ = Phase::kHead;
    shared_.setIdle(this, false);
    if (o.idleTimeout) arm(o.headerTimeout);
  }
  std::size_t end = findHeadEnd(in_, scanFrom_);
  if (end == std::string::npos && in_.size() <= o.maxHeaderBytes) {
    scanFrom_ = in_.size() >= 2 ? in_.size() - 2 : 0;
    return waitReadable();
  }
  HeadParse parse = parseRequestHead(
      std::string_view(in_).substr(0, end == std::string::npos ? in_.size() : end),
      o.maxHeaderBytes);
  if (parse.outcome == HeadParse::Outcome::kReject) return rejectRequest(parse.status, parse.message);
  if (parse.outcome == HeadParse::Outcome::kIncomplete) {  // cannot happen with a found end
    return rejectRequest(400, "400 Bad Request");
  }
  scanFrom_ = 0;
  // What follows the head is handed on where it lies; in_ starts empty, for a next request.
  std::string buffered;
  buffered.swap(in_);
  onHead(std::move(parse.head), std::string_view(buffered).substr(parse.consumed));
  // Keeps the connection's buffer when nothing of a next request followed.
  if (phase_ != Phase::kDone && in_.empty() && in_.capacity() < buffered.capacity()) {
    buffered.clear();
    in_.swap(buffered);
  }
}

void Connection::onHead(RequestHead head, std::string_view rest) {
  arm(std::nullopt);
  if (shared_.closed()) return finish();
  const ServerOptions& o = shared_.options;
  bool hasBody = head.framing == BodyFraming::kChunked ||
                 (head.framing == BodyFraming::kLength && head.contentLength > 0);
  body_.emplace(head.framing, head.contentLength,
                o.bodyLimit ? *o.bodyLimit : std::numeric_limits<std::size_t>::max(),
                hasBody ? std::move(bodyRoom_) : std::string());
  head_ = std::move(head);
  phase_ = Phase::kBody;
  bodyStarted_ = std::chrono::steady_clock::now();
  bodyReceived_ = 0;
  bool bodyStarted = !rest.empty();
  if (body_->state() != BodyDecoder::State::kNeedMore) {
    in_.append(rest);  // a pipelined next request
    return onBodyEnded(true);
  }
  if (bodyStarted && consumeBody(rest)) return;
  if (std::optional<std::chrono::steady_clock::time_point> due = bodyDue()) {
    arm(std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()));
  }
  if (head_->expectContinue && !bodyStarted) {
    // The client waits for this before it sends the body; it goes out alone, then reading goes on.
    continueSent_ = 0;
    return sendContinue();
  }
  waitReadable();
}

void Connection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (phase_ != Phase::kBody) return;
  while (continueSent_ < kContinue.size()) {
    ssize_t n = ::send(fd_, kContinue.data() + continueSent_, kContinue.size() - continueSent_,
                       MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable_ = false;
      waiting_ = Waiting::kContinue;
      return;
    }
    if (n < 0) return onBodyEnded(false);
    continueSent_ += static_cast<std::size_t>(n);
  }
  waitReadable();
}

bool Connection::consumeBody(std::string_view bytes) {
  std::size_t used = body_->feed(bytes);
  bodyReceived_ += used;
  // What follows the body is the start of the next request.
  if (used < bytes.size()) in_.append(bytes.substr(used));
  return afterBodyBytes();
}

bool Connection::afterBodyBytes() {
  switch (body_->state()) {
    case BodyDecoder::State::kDone:
      onBodyEnded(true);
      return true;
    case BodyDecoder::State::kMalformed:
      onBodyEnded(false);
      return true;
    case BodyDecoder::State::kNeedMore:
      break;
  }
  if (body_->dropped() > kMaxDroppedBody) {
    restUnread_ = true;
    onBodyEnded(true);
    return true;
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> Connection::bodyDue() const {
  const ServerOptions& o = shared_.options;
  std::optional<std::chrono::steady_clock::time_point> due;
  if (o.bodyTimeout) due = bodyStarted_ + *o.bodyTimeout;
  if (o.bodyRate) {
    const BodyRate& rate = *o.bodyRate;
    auto byRate = bodyStarted_ + rate.first;
    if (bodyReceived_ > rate.firstBytes && rate.bytesPerSecond > 0) {
      auto beyond = static_cast<double>(bodyReceived_ - rate.firstBytes);
      byRate += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(beyond / static_cast<double>(rate.bytesPerSecond)));
    }
    if (!due || byRate < *due) due = byRate;
  }
  return due;
}

}  // namespace norvo::http
