/*
 * Starts a program as a child process whose standard input and output are pipes and whose standard
 * error goes to a per-instance temporary file. send writes requests into the input pipe. read_line
 * and finish both draw on the shared buffer_, so finish returns as rest whatever read_line has not
 * yet handed out. finish closes the input, drains the output and reaps the child, so it belongs
 * after any read_line calls. The destructor kills and reaps a child that finish did not reap, then
 * removes the standard-error file.
 */
#include "mcp/connector_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/exec_child.h"

namespace quor::mcp::testing {
namespace {

// Counts instances within this test process; combined with the pid it gives each instance its own
// standard-error file name.
std::atomic<int> counter{0};

}  // namespace

// If either pipe cannot be made, the constructor returns with in_ and out_ still -1: send then
// fails its first write and returns false, and read_line returns nothing.
ConnectorProcess::ConnectorProcess(const std::string& program, const Env& env,
                                   std::vector<std::string> args) {
  ::signal(SIGPIPE, SIG_IGN);
  err_path_ = std::filesystem::temp_directory_path() /
              ("quor-connector-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the pipe ends from leaking into the exec'd program; dup2 clears the flag on
  // the copies placed at descriptors 0 and 1, so only those survive.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
  std::vector<std::string> env_text;
  // Env is a std::map, so the "key=value" strings come out sorted by key.
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The program path becomes argv[0].
  args.insert(args.begin(), program);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);
    test_support::exec_child(args, env_text);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

ConnectorProcess::~ConnectorProcess() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // A child is killed only when it started (pid_ > 0) and finish has not already reaped it.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove(err_path_);
}

// Loops over short writes until every byte is written; an empty view returns true without writing.
bool ConnectorProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The deadline covers the whole call, not each read, because the time left is recomputed on every
// pass.
std::optional<std::string> ConnectorProcess::read_line(std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Lines already buffered are served before polling again, so several lines that arrived in one
    // read come out one per call.
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // On a timeout or poll error, any partial line stays in buffer_ and is later returned by
    // finish as part of rest.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // End of output (0) or a read error ends the line search; bytes after the last newline stay
    // buffered.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

ConnectorProcess::Ended ConnectorProcess::finish(std::chrono::seconds deadline) {
  // Closing the input gives the child end of file, which is what lets a line-reading child finish.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  Ended ended;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (out_ >= 0 && std::chrono::steady_clock::now() < until) {
    pollfd fd{out_, POLLIN, 0};
    // Polling in 100 ms slices lets the loop re-check the deadline even when the child writes
    // nothing.
    if (::poll(&fd, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  ended.rest = std::move(buffer_);
  // Clearing after the move leaves buffer_ in a known empty state for any later read_line.
  buffer_.clear();
  // Polls for the exit every 10 ms. If the deadline passes first, status stays empty and exited_
  // stays false, so the destructor kills the child.
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A death by signal maps to 128 plus the signal number, as shells report it; for example,
      // SIGKILL (9) gives 137.
      ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended;
}

// Reads the whole standard-error file; a missing or empty file gives an empty string.
std::string ConnectorProcess::err() const {
  std::ifstream in(err_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A one-shot run: every input byte is sent, the input is closed, and status, output and standard
// error are returned together.
ConnectorRun run_connector_process(const std::string& program, const Env& env,
                                   std::string_view input, std::vector<std::string> args) {
  ConnectorProcess process(program, env, std::move(args));
  // The send result is ignored; a child that exits early simply receives fewer bytes, and its exit
  // status still shows what happened.
  process.send(input);
  ConnectorProcess::Ended ended = process.finish();
  // Standard error is read only after finish, so a child that exited within the deadline has
  // written all of it.
  return ConnectorRun{ended.status, std::move(ended.rest), process.err()};
}

}  // namespace quor::mcp::testing
