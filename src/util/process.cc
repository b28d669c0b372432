#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

extern char** environ;

namespace quor::util {
namespace {

// Closes the descriptor when it goes out of scope.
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
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *pipe.read.out() = fds[0];
  *pipe.write.out() = fds[1];
  return true;
}

// The child's environment: this process's, with `extra` replacing or adding variables.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> overrides(extra.begin(), extra.end());
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Arranges descriptor `target` (1 or 2) of the child; `pipe` is used for kCapture.
int plan_output(posix_spawn_file_actions_t* actions, int target, ChildOutput mode, Pipe& pipe) {
  switch (mode) {
    case ChildOutput::kCapture:
      return ::posix_spawn_file_actions_adddup2(actions, pipe.write.get(), target);
    case ChildOutput::kInherit:
      return 0;
    case ChildOutput::kToStderr:
      return target == 2 ? 0 : ::posix_spawn_file_actions_adddup2(actions, 2, target);
    case ChildOutput::kDiscard:
      return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  }
  return EINVAL;
}

// Reads both capture pipes until each reaches its end.
void drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe, std::string& err) {
  struct Stream {
    Pipe* pipe;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (out_pipe.read.get() >= 0) open.push_back({&out_pipe, &out});
  if (err_pipe.read.get() >= 0) open.push_back({&err_pipe, &err});
  char buffer[8192];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const Stream& s : open) fds.push_back({s.pipe->read.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].sink->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i].pipe->read.reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("no program to run"));
  const std::string& program = spec.argv.front();
  const auto failure = [&](std::string_view what, int error) {
    return std::unexpected(program + ": " + std::string(what) + ": " + std::strerror(error));
  };

  Pipe out_pipe, err_pipe;
  if ((spec.out == ChildOutput::kCapture && !open_pipe(out_pipe)) ||
      (spec.err == ChildOutput::kCapture && !open_pipe(err_pipe))) {
    return failure("cannot create a pipe", errno);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return failure("cannot prepare the child", ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = plan_output(actions.get(), 1, spec.out, out_pipe);
  if (rc == 0) rc = plan_output(actions.get(), 2, spec.err, err_pipe);
  if (rc == 0 && spec.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return failure("cannot prepare the child", rc);

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec.extra_env);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                      envp.data());
  if (rc != 0) return failure("cannot start", rc);

  // Only the child keeps the writing ends, so the pipes end when it does.
  out_pipe.write.reset();
  err_pipe.write.reset();
  ProcessResult result;
  drain(out_pipe, result.out, err_pipe, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failure("cannot wait for the child", errno);
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quor::util
