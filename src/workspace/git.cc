#include "workspace/git.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "util/process.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::workspace {
namespace {

// Local queries; a git that hangs this long is ended so the watch goes on.
constexpr std::chrono::milliseconds kGitTimeout{60'000};
constexpr size_t kLsFilesChunk = 1000;

std::string trimmed_text(std::string_view raw) {
  return std::string(util::trim_unicode(util::sanitize_utf8(raw)));
}

// Runs git with the options that keep a repository's hooks, monitors and index writes away,
// and `config` as command-line configuration pairs. Nothing when git cannot be started.
std::optional<util::ProcessResult> run_guarded(
    std::string_view folder, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& config) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = std::string(folder);
  spec.extra_env = {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  // The pairs go through the environment, not "-c name=value": a driver's name may hold "=".
  spec.extra_env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    spec.extra_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
    spec.extra_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
  }
  spec.timeout = kGitTimeout;
  auto ran = util::run_process(spec);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

}  // namespace

std::optional<std::vector<std::string>> configured_filter_drivers(std::string_view folder) {
  constexpr std::string_view kSection = "filter.";
  const auto git = run_guarded(folder, {"config", "-z", "--get-regexp", "^filter\\."}, {});
  // Status 1: no such key. Anything else but success: the configuration was not read.
  if (!git || git->timed_out || !git->exit_code || (*git->exit_code != 0 && *git->exit_code != 1)) {
    return std::nullopt;
  }
  std::set<std::string> names;
  size_t at = 0;
  while (at < git->out.size()) {
    size_t end = git->out.find('\0', at);
    if (end == std::string::npos) end = git->out.size();
    // One entry: the key, then a line feed and the value when it has one.
    const std::string_view entry(git->out.data() + at, end - at);
    const std::string_view key = entry.substr(0, entry.find('\n'));
    const size_t last_dot = key.rfind('.');
    if (key.starts_with(kSection) && last_dot != std::string_view::npos &&
        last_dot > kSection.size()) {
      names.emplace(key.substr(kSection.size(), last_dot - kSection.size()));
    }
    at = end + 1;
  }
  return std::vector<std::string>(names.begin(), names.end());
}

GitOutput run_git(std::string_view folder, const std::vector<std::string>& args) {
  GitOutput output;
  const auto drivers = configured_filter_drivers(folder);
  if (!drivers) return output;
  std::vector<std::pair<std::string, std::string>> config;
  for (const std::string& name : *drivers) {
    const std::string prefix = "filter." + name + ".";
    for (std::string_view command : {"clean", "smudge", "process"}) {
      config.emplace_back(prefix + std::string(command), "");
    }
    // A required filter that does nothing would fail the whole run.
    config.emplace_back(prefix + "required", "false");
  }
  auto ran = run_guarded(folder, args, config);
  if (!ran) return output;
  output.started = true;
  output.success = ran->success();
  output.out = std::move(ran->out);
  return output;
}

std::vector<std::string> safe_diff_args(std::vector<std::string> options) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv",
                                   "--ignore-submodules=all"};
  args.insert(args.end(), std::make_move_iterator(options.begin()),
              std::make_move_iterator(options.end()));
  return args;
}

std::string git_toplevel(std::string_view folder) {
  GitOutput git = run_git(folder, {"rev-parse", "--show-toplevel"});
  if (!git.success || !util::is_valid_utf8(git.out)) return std::string(folder);
  return std::string(util::trim_unicode(git.out));
}

std::string git_current_branch(std::string_view folder) {
  GitOutput git = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string branch = git.started ? trimmed_text(git.out) : std::string();
  return branch.empty() ? "unknown" : branch;
}

std::string git_short_head(std::string_view folder) {
  GitOutput git = run_git(folder, {"rev-parse", "--short", "HEAD"});
  return git.started ? trimmed_text(git.out) : std::string();
}

std::vector<std::string> git_tracked_paths(std::string_view folder,
                                           const std::vector<std::string>& paths) {
  std::vector<std::string> tracked;
  for (size_t start = 0; start < paths.size(); start += kLsFilesChunk) {
    // -z: names unquoted and NUL-terminated; paths print relative to `folder`, as given.
    std::vector<std::string> args = {"ls-files", "-z", "--cached", "--"};
    for (size_t i = start; i < paths.size() && i < start + kLsFilesChunk; ++i) {
      args.push_back(paths[i]);
    }
    GitOutput git = run_git(folder, args);
    if (!git.success) continue;
    size_t at = 0;
    while (at < git.out.size()) {
      size_t end = git.out.find('\0', at);
      if (end == std::string::npos) end = git.out.size();
      if (end > at) tracked.push_back(git.out.substr(at, end - at));
      at = end + 1;
    }
  }
  return tracked;
}

}  // namespace quor::workspace
