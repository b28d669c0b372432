/*
 * Starts a child with posix_spawnp and collects its output. run_process opens the capture pipes
 * and builds the file actions and signal attributes in a SpawnSetup. It copies argv and the
 * environment into writable strings and spawns the child. It then polls the pipes until both reach
 * end of file or the deadline passes, and finally reaps the child. Fd closes descriptors on every
 * early return, so a step that fails leaves no pipe end open.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quor::util {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// Closes a descriptor once, at the end of the scope or when asked.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Lets a C call write a descriptor straight into the Fd; one already held is not closed first.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// O_CLOEXEC keeps both ends out of programs other threads spawn meanwhile. The dup2 copies made in
// the child's file actions lack the flag, so the child keeps its end as fd 1 or 2.
std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  *pipe.read.out() = fds[0];
  *pipe.write.out() = fds[1];
  return {};
}

// The caller's environment with `extra` set over it, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // A variable named in `extra` is dropped here and appended below. So PATH=/bin with extra
    // {PATH, /x} gives one PATH=/x, at the end.
    for (const auto& [extra_name, value] : extra) {
      if (extra_name == name) replaced = true;
    }
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// Spawn attributes and file actions, released at the end of the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Appends what one read gives to `into`, keeping at most `cap` bytes. False at end of file or
// on a read error.
bool read_some(int fd, std::string& into, size_t cap, bool& truncated) {
  char buffer[65536];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const size_t got = static_cast<size_t>(n);
  // Once the cap is reached, reads still drain the pipe but keep nothing. With cap 10, 8 bytes
  // held and 5 read, 2 are kept and truncated is set.
  const size_t room = into.size() < cap ? cap - into.size() : 0;
  if (got > room) truncated = true;
  into.append(buffer, got < room ? got : room);
  return true;
}

void wait_child(pid_t pid, ProcessResult& result) {
  int status = 0;
  // The wait is retried when a signal interrupts it. If the status shows neither an exit nor a
  // signal, both results stay unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("no program to run"));
  const std::string& program = spec.argv.front();
  const auto failed = [&](const std::string& why) {
    return std::unexpected("could not start " + program + ": " + why);
  };

  Pipe out_pipe;
  Pipe err_pipe;
  const bool capture_out = spec.stdout_mode == ProcessSpec::Stdout::kCapture;
  if (capture_out) {
    if (auto opened = open_pipe(out_pipe); !opened) return failed(opened.error());
  }
  const bool capture_err = spec.stderr_mode == ProcessSpec::Stderr::kCapture;
  if (capture_err) {
    if (auto opened = open_pipe(err_pipe); !opened) return failed(opened.error());
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // This runs before fd 2 is pointed at the error pipe, so in kToStderr mode standard output
  // reaches the caller's standard error and not the pipe.
  if (capture_out) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), 1);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
  }
  if (capture_err) posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  // Closes descriptors 3 and up in the child, leaving only the three set above.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // SIGKILL and SIGSTOP are left out because their disposition cannot be changed. Every other
  // signal, SIGPIPE included, starts at its default, and the empty mask below blocks none.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &unblocked);
  // Process group 0 makes the child lead a new group whose id is its pid, which the kill(-pid)
  // below relies on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // The copy gives non-const char* through data(). args and env must outlive the spawn call.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec.extra_env);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The deadline is taken before the spawn, so starting the child counts against the time-out.
  const Clock::time_point deadline = Clock::now() + spec.timeout;
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawnp returns the error number rather than setting errno.
  if (spawned != 0) return failed(errno_text(spawned));
  // The parent's write ends must be closed, or the read ends would never see end of file after the
  // child exits.
  out_pipe.write.reset();
  err_pipe.write.reset();

  ProcessResult result;
  bool out_open = capture_out;
  bool err_open = capture_err;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = pollfd{out_pipe.read.get(), POLLIN, 0};
    if (err_open) fds[count++] = pollfd{err_pipe.read.get(), POLLIN, 0};
    // Each poll waits at most 60 s, which keeps the value within int; the remaining time is
    // recomputed every round.
    const int ready = ::poll(fds, count, static_cast<int>(left > 60'000 ? 60'000 : left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.timed_out = true;  // cannot wait any longer: end the child as at the time-out
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A POLLHUP without data lands here too: read then returns 0 and the pipe counts as closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_pipe.read.get()) {
        out_open = read_some(fds[i].fd, result.out, spec.stdout_cap, result.out_truncated);
      } else {
        err_open = read_some(fds[i].fd, result.err, spec.stderr_cap, result.err_truncated);
      }
    }
  }
  // The negative pid sends SIGKILL to the whole process group, so the child's own children end
  // with it.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  wait_child(pid, result);
  // A child killed at the time-out reports no exit code, even one it reached just before the kill.
  if (result.timed_out) result.exit_code.reset();
  return result;
}

}  // namespace quor::util
