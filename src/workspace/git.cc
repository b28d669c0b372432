#include "workspace/git.h"

#include <chrono>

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

}  // namespace

GitOutput run_git(std::string_view folder, const std::vector<std::string>& args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-c", "core.fsmonitor=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = std::string(folder);
  spec.extra_env = {{"GIT_LITERAL_PATHSPECS", "1"}};
  spec.timeout = kGitTimeout;
  GitOutput output;
  auto ran = util::run_process(spec);
  if (!ran) return output;
  output.started = true;
  output.success = ran->success();
  output.out = std::move(ran->out);
  return output;
}

std::vector<std::string> safe_diff_args(std::vector<std::string> options) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv"};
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
