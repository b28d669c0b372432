#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Running a child program and waiting for it. The program gets an argument vector, never a
// shell, so no byte of an argument is interpreted; it is found on the caller's PATH when its
// name has no "/". Standard input is /dev/null; standard output is captured or sent to the
// caller's standard error; standard error is captured or left on the caller's. No other descriptor of the caller
// reaches the child, every signal starts at its default disposition (the gateway ignores
// SIGPIPE; the child must not inherit that), and the child leads a process group of its own,
// which is killed whole when the time-out passes.
//
// Blocking; safe to call from several threads at once.
namespace quor::util {

inline constexpr size_t kProcessOutputCap = 64 * 1024 * 1024;  // bytes of standard output kept
inline constexpr size_t kProcessErrorCap = 64 * 1024;          // bytes of standard error kept
inline constexpr std::chrono::milliseconds kProcessTimeout{60'000};

struct ProcessSpec {
  enum class Stdout {
    kCapture,   // into ProcessResult::out, at most stdout_cap bytes
    kToStderr,  // onto the caller's standard error, as the child writes it
  };

  std::vector<std::string> argv;  // argv[0] names the program
  std::string cwd;                // the child's working directory; empty: the caller's
  // Set in the child's environment, over the caller's variables of the same name.
  std::vector<std::pair<std::string, std::string>> extra_env;
  Stdout stdout_mode = Stdout::kCapture;
  enum class Stderr {
    kCapture,  // into ProcessResult::err, at most stderr_cap bytes
    kInherit,  // onto the caller's standard error, as the child writes it
  };
  Stderr stderr_mode = Stderr::kCapture;
  // Output beyond a cap is read and dropped, so the child never blocks on a full pipe.
  size_t stdout_cap = kProcessOutputCap;
  size_t stderr_cap = kProcessErrorCap;
  // From the start to the end of the child; then its process group is killed.
  std::chrono::milliseconds timeout = kProcessTimeout;
};

struct ProcessResult {
  std::optional<int> exit_code;  // when the child exited by itself
  int signal = 0;                // the signal that ended it, else 0
  bool timed_out = false;        // it was killed at the time-out
  std::string out;               // captured standard output (kCapture)
  bool out_truncated = false;
  std::string err;  // captured standard error
  bool err_truncated = false;

  // Exited with status 0 before the time-out.
  bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs the program to its end (or the time-out). Fails, with a text naming the program and the
// system's reason, only when it cannot be started at all: an empty argv, a program that is not
// found or not executable, a working directory that cannot be entered, no pipe or process.
std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec);

}  // namespace quor::util
