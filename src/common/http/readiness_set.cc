/*
 * Puts epoll on Linux and kqueue elsewhere behind one interface: add registers a socket
 * edge-triggered for both reading and writing under an opaque tag, remove unregisters it, and take
 * polls without waiting and turns each event into a Readiness record carrying that tag. Being
 * edge-triggered, a socket is reported again only after its state changes.
 */
#include "src/common/http/readiness_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#include <sys/types.h>
#endif

#include "src/common/text.h"

namespace norvo::http {

namespace {

// Ready sockets taken per call; kept small so a stack array holds them.
constexpr std::size_t kMaxTaken = 64;

[[noreturn]] void refuse(const char* what) {
  // Called right after the failing system call, so errno still holds that call's error.
  throw std::runtime_error(std::string("http: ") + what + ": " + systemErrorText(errno));
}

}  // namespace

#if defined(__linux__)

ReadinessSet::ReadinessSet() {
  set_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!set_.valid()) refuse("epoll_create1");
}

bool ReadinessSet::add(int fd, void* tag) {
  epoll_event event{};
  // EPOLLRDHUP reports the peer's half-close apart from plain readability.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = tag;
  return ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadinessSet::remove(int fd) { ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::size_t ReadinessSet::take(std::span<Readiness> out) {
  epoll_event events[kMaxTaken];
  // Capped at the stack array's size: an out span of 100 still takes at most 64 events per call.
  int room = static_cast<int>(std::min(out.size(), kMaxTaken));
  // A timeout of 0 returns at once.
  int n = ::epoll_wait(set_.get(), events, room, 0);
  // No events and a failed wait, such as one cut short by a signal, both come back as zero.
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t e = events[i].events;
    out[i] = Readiness{
        .tag = events[i].data.ptr,
        .readable = (e & EPOLLIN) != 0,
        .writable = (e & EPOLLOUT) != 0,
        .peerClosed = (e & EPOLLRDHUP) != 0,
        .failed = (e & (EPOLLHUP | EPOLLERR)) != 0,
    };
  }
  return static_cast<std::size_t>(n);
}

#else

ReadinessSet::ReadinessSet() {
  set_.reset(::kqueue());
  if (!set_.valid()) refuse("kqueue");
  ::fcntl(set_.get(), F_SETFD, FD_CLOEXEC);
}

bool ReadinessSet::add(int fd, void* tag) {
  // EV_CLEAR makes both filters edge-triggered, as the connection expects.
  struct kevent changes[2];
  // Both filters carry the same tag, so either event maps back to the same connection.
  EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, tag);
  EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, tag);
  return ::kevent(set_.get(), changes, 2, nullptr, 0, nullptr) == 0;
}

void ReadinessSet::remove(int fd) {
  struct kevent changes[2];
  EV_SET(&changes[0], fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], fd, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  ::kevent(set_.get(), changes, 2, nullptr, 0, nullptr);
}

std::size_t ReadinessSet::take(std::span<Readiness> out) {
  struct kevent events[kMaxTaken];
  int room = static_cast<int>(std::min(out.size(), kMaxTaken));
  const timespec now{};
  // A zero timespec polls without blocking.
  int n = ::kevent(set_.get(), nullptr, 0, events, room, &now);
  if (n <= 0) return 0;
  // kqueue reports the read and write filters as separate events, so one socket may fill two
  // entries, each marked readable or writable only.
  for (int i = 0; i < n; ++i) {
    const struct kevent& e = events[i];
    const bool eof = (e.flags & EV_EOF) != 0;
    const bool error = (e.flags & EV_ERROR) != 0;
    out[i] = Readiness{
        .tag = e.udata,
        .readable = e.filter == EVFILT_READ,
        .writable = e.filter == EVFILT_WRITE,
        // On the read filter EOF is the peer's end of sending; on the write filter it is a
        // peer that can take nothing more.
        .peerClosed = e.filter == EVFILT_READ && eof,
        .failed = error || (e.filter == EVFILT_WRITE && eof),
    };
  }
  return static_cast<std::size_t>(n);
}

#endif

}  // namespace norvo::http
