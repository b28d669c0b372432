#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Running an external program (git) and waiting for it. The program is started directly from
// an argument vector, never through a shell, so no argument is ever interpreted as shell text.
// Standard input is always /dev/null: a child can neither wait on a terminal nor read bytes
// meant for this process. The child starts with the default disposition of SIGPIPE even though
// this process ignores it.
namespace quor::util {

// Where one of the child's output streams goes.
enum class ChildOutput {
  kCapture,   // into ProcessResult (stdout -> out, stderr -> err)
  kInherit,   // this process's stream of the same number
  kToStderr,  // this process's standard error (for stdout: keeps a reply stream clean)
  kDiscard,   // /dev/null
};

struct ProcessSpec {
  // argv[0] is the program; without a "/" it is looked up on this process's PATH.
  std::vector<std::string> argv;
  // The child's working directory; this process's own when absent.
  std::optional<std::string> cwd;
  // Added to this process's environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> extra_env;
  ChildOutput out = ChildOutput::kCapture;
  ChildOutput err = ChildOutput::kInherit;
};

struct ProcessResult {
  // The exit code when the child exited, else 128 + the number of the signal that ended it.
  int status = 0;
  bool exited = false;  // ended by exit() rather than by a signal
  std::string out;      // captured standard output (kCapture only)
  std::string err;      // captured standard error (kCapture only)

  bool success() const { return exited && status == 0; }
};

// Starts the program, collects the captured streams and waits for it to end. Fails only when
// the program cannot be started (not found, not executable, bad working directory): the text
// names the program and the reason. Any exit status is a result.
std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec);

}  // namespace quor::util
