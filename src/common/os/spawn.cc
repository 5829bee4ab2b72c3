/*
 * spawnChild turns a SpawnRequest into posix_spawn file actions and attributes owned by a
 * SpawnSetup. reapChild waits for one pid, and makePipe renumbers both pipe ends to close-on-exec
 * descriptors of 3 or more. environmentWith rebuilds environ with names removed or replaced.
 */
#include "src/common/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "src/common/text.h"

extern char** environ;

namespace norvo {
namespace {

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Changing directory in the child is an extension (glibc 2.29 and later, macOS 10.15 and later);
// the one platform-specific step of a start.
void addChdir(posix_spawn_file_actions_t& actions, const std::string& directory) {
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
}

// The pointers point into strings, which must outlive the spawn; the trailing nullptr ends the
// vector as exec expects.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

std::error_code systemError(int err) { return std::error_code(err, std::generic_category()); }

}  // namespace

std::expected<pid_t, std::error_code> spawnChild(const SpawnRequest& request) {
  SpawnSetup setup;
  if (request.stdinFd >= 0) {
    // File actions run in the child in the order added, so each stream is in place before the
    // chdir.
    posix_spawn_file_actions_adddup2(&setup.actions, request.stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, request.stdinPath.c_str(),
                                     O_RDONLY, 0);
  }
  // At -1 nothing is added and the child inherits our descriptor.
  if (request.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, request.stdoutFd, STDOUT_FILENO);
  }
  if (request.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, request.stderrFd, STDERR_FILENO);
  }
  // After the streams, so that a relative input file is found from our directory.
  if (!request.workingDirectory.empty()) addChdir(setup.actions, request.workingDirectory);

  // An empty mask starts the child with nothing blocked, undoing a SIGPIPE blocked by a
  // SigpipeGuard on the calling thread.
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  if (request.signals == SignalReset::kAll) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
  }
  posix_spawnattr_setsigmask(&setup.attr, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Without these flags posix_spawn ignores the mask and default set above.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = pointers(request.args);
  std::vector<char*> envp;
  if (request.environment) envp = pointers(*request.environment);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                         request.environment ? envp.data() : environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(systemError(rc));
  return pid;
}

std::expected<std::optional<int>, std::error_code> reapChild(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (rc == pid) return status;
    // Only possible with WNOHANG: the child exists but has not ended.
    if (rc == 0) return std::nullopt;
    // rc is -1 here; EINTR retries the wait.
    if (errno != EINTR) return std::unexpected(systemError(errno));
  }
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail(fmt::format("pipe: {}", systemErrorText(errno)));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    // The lowest free number of 3 or more, close-on-exec. If our standard input and output were
    // closed, pipe could return 0 and 1; these become 3 and up, and the assignment closes the old
    // ends.
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    // On failure both UniqueFds close their descriptors as they go out of scope.
    if (moved < 0) return fail(fmt::format("pipe: {}", systemErrorText(errno)));
    end = UniqueFd(moved);
  }
  return Pipe{std::move(ends[0]), std::move(ends[1])};
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset) {
  // std::less<> lets a string_view name be looked up without a copy.
  const std::set<std::string, std::less<>> removed(unset.begin(), unset.end());
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' gives npos, so the whole entry is its name.
    std::string_view name = text.substr(0, text.find('='));
    if (removed.contains(name) || set.contains(std::string(name))) continue;
    result.emplace_back(text);
  }
  // Entries from set follow ours, in the map's sorted key order.
  for (const auto& [name, value] : set) result.push_back(name + "=" + value);
  return result;
}

}  // namespace norvo
