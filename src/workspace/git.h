#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Questions to the `git` program about a workspace folder. A watched folder is not trusted: its
// own configuration must not make the gateway run commands. So git runs with an argument
// vector (no shell), standard input from /dev/null, pathspecs taken literally
// (GIT_LITERAL_PATHSPECS=1, and "--" before every path), and none of the commands a
// configuration can name: core.fsmonitor off, hooks from an empty place (core.hooksPath=/dev/null),
// the index never refreshed on disk (GIT_OPTIONAL_LOCKS=0, so no post-index-change hook), every
// configured filter driver's clean, smudge and process commands blanked, and diffs without
// external diff programs, text conversion or a look into submodules. Each call blocks until git
// ends (or its time-out); none takes a lock, so callers run them before they take the runtime
// lock.
namespace quor::workspace {

struct GitOutput {
  bool started = false;  // git could be run at all
  bool success = false;  // it exited with status 0
  std::string out;       // its standard output, bytes as git wrote them; standard error dropped
};

// Runs "git -c core.fsmonitor=false -c core.hooksPath=/dev/null {args...}" in `folder` (empty:
// the current directory) with GIT_OPTIONAL_LOCKS=0 and, for every filter driver named in the
// configuration git sees there just before (configured_filter_drivers), the driver's clean,
// smudge and process commands set empty and its required flag false (GIT_CONFIG_COUNT and its
// pairs; an empty command is no command to git). When that configuration cannot be read, git
// is not run (not started). A configuration changed between that look and the run itself is
// not covered.
GitOutput run_git(std::string_view folder, const std::vector<std::string>& args);

// The names of the filter drivers that git's configuration in `folder` (every scope) mentions,
// from "git config -z --get-regexp ^filter\.": the subsection of each "filter.<name>.<key>",
// sorted and unique; nothing when git fails to read the configuration. Reading configuration
// runs nothing.
std::optional<std::vector<std::string>> configured_filter_drivers(std::string_view folder);

// Git's configuration in `folder` (every scope) as "config -z --list" gives it, in order: each
// key (section and variable lower-cased) with its value, none for a key written without "=".
// Nothing when git fails to read the configuration. Reading configuration runs nothing.
using GitConfigEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::optional<GitConfigEntries> git_config_entries(std::string_view folder);

// The filter driver names that `entries` mention, as configured_filter_drivers gives them.
std::vector<std::string> filter_drivers_of(const GitConfigEntries& entries);

// run_git with the filter drivers read beforehand (once for many runs), not looked up again.
GitOutput run_git(std::string_view folder, const std::vector<std::string>& args,
                  const std::vector<std::string>& filter_drivers);

// The arguments of a diff that never runs a program named by the repository's configuration:
// "diff --no-ext-diff --no-textconv --ignore-submodules=all {options...}" (a submodule's
// status would run git inside it, under a configuration of its own).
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

// Every file git tracks in the index below `folder`, relative to it (bytes as on disk), from one
// "ls-files"; nothing when `folder` is no repository or git fails.
std::optional<std::vector<std::string>> git_tracked_files(std::string_view folder);

// What a rescan of `folder` looks at: the files that differ from HEAD, staged or not, deleted
// ones included ("diff --name-only HEAD"; with no commit yet, every file of the index), and the
// untracked files, those that git's ignore files name included ("ls-files --others"), except
// below a folder whose name matches one of `skipped` (patterns as in a .gitignore, handed to git
// with "--exclude" so that it does not enter them). Relative to `folder` (bytes as on disk), in
// byte order, each once; nothing when `folder` is no repository or git fails (a diff that fails
// with a HEAD there stands for no listing, never for every file).
std::optional<std::vector<std::string>> git_changed_files(std::string_view folder,
                                                          const std::vector<std::string>& skipped);

// `prefix` and `path` as git writes a name in a diff header: as they are, or in double quotes
// with C escapes when a byte is a control character, a quote or a backslash, or, while
// `quote_high` (core.quotePath, on by default), a byte that is not ASCII.
std::string git_quoted(std::string_view prefix, std::string_view path, bool quote_high = true);

// The diff git shows for `path` (relative, bytes as on disk) when it is a new, untracked symbolic
// link holding `target`: "new file mode 120000" and the target text as the one line of a blob,
// as `git diff` shows a link once it is added. "diff --no-index" shows nothing for a link to a
// folder (it compares the folder), so the watch writes this form itself. Paths are quoted as git
// quotes them by default (core.quotePath).
std::string new_link_diff(std::string_view path, std::string_view target);

}  // namespace quor::workspace
