// How a connection reads a request: its head, then its body.
//
// Reading is part of Connection (http_connection.h); its steps are defined in
// http_request_reading.cc, next to the few things they share. A head that arrives whole is parsed
// where it was read, with no copy into the connection's buffer; a Content-Length body goes from
// the socket straight into the request's string, growing with what arrived and never by what the
// client announced; a chunked body goes through the decoder from a read chunk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace norvo::http {

// A body longer than the limit is read and dropped up to this many bytes beyond the limit, so
// the connection can stay open; past that the rest is left unread and the connection closes
// after the answer, so a sender cannot keep the server reading indefinitely.
inline constexpr std::uint64_t kMaxDroppedBody = 1024 * 1024;
// The most a read takes when it does not go straight into a body.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// Receives up to size bytes from the socket fd, going on after a signal; the count, or -1 with
// errno set.
ssize_t receiveSome(int fd, char* buf, std::size_t size);

}  // namespace norvo::http
