#pragma once

#include <string>
#include <string_view>
#include <vector>

// Questions to the `git` program about a workspace folder. A watched folder is not trusted: its
// own configuration must not make the gateway run commands. So git runs with an argument
// vector (no shell), standard input from /dev/null, core.fsmonitor off, pathspecs taken
// literally (GIT_LITERAL_PATHSPECS=1, and "--" before every path), and diffs without external
// diff programs or text conversion. Each call blocks until git ends (or its time-out); none
// takes a lock, so callers run them before they take the runtime lock.
namespace quor::workspace {

struct GitOutput {
  bool started = false;  // git could be run at all
  bool success = false;  // it exited with status 0
  std::string out;       // its standard output, bytes as git wrote them; standard error dropped
};

// Runs "git -c core.fsmonitor=false {args...}" in `folder` (empty: the current directory).
GitOutput run_git(std::string_view folder, const std::vector<std::string>& args);

// The arguments of a diff that never runs a program named by the repository's configuration:
// "diff --no-ext-diff --no-textconv {options...}".
std::vector<std::string> safe_diff_args(std::vector<std::string> options);

// "rev-parse --show-toplevel" trimmed, when git succeeds with UTF-8 output; else `folder`.
std::string git_toplevel(std::string_view folder);

// "rev-parse --abbrev-ref HEAD" trimmed, whatever git's exit status; "unknown" when git cannot
// run or prints nothing. Bytes that are not UTF-8 become U+FFFD.
std::string git_current_branch(std::string_view folder);

// "rev-parse --short HEAD" trimmed, whatever git's exit status; empty when git cannot run.
// Bytes that are not UTF-8 become U+FFFD.
std::string git_short_head(std::string_view folder);

// Which of `paths` (relative to `folder`, bytes as on disk) git tracks in the index: one
// "ls-files" run per 1,000 paths. Empty when `folder` is no repository or git cannot run.
std::vector<std::string> git_tracked_paths(std::string_view folder,
                                           const std::vector<std::string>& paths);

}  // namespace quor::workspace
