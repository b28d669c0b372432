#include "workspace/git.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "util/hash.h"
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
  const auto drivers = configured_filter_drivers(folder);
  if (!drivers) return {};
  return run_git(folder, args, *drivers);
}

GitOutput run_git(std::string_view folder, const std::vector<std::string>& args,
                  const std::vector<std::string>& filter_drivers) {
  GitOutput output;
  std::vector<std::pair<std::string, std::string>> config;
  for (const std::string& name : filter_drivers) {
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

std::optional<GitConfigEntries> git_config_entries(std::string_view folder) {
  const auto git = run_guarded(folder, {"config", "-z", "--list"}, {});
  if (!git || !git->success()) return std::nullopt;
  GitConfigEntries entries;
  size_t at = 0;
  while (at < git->out.size()) {
    size_t end = git->out.find('\0', at);
    if (end == std::string::npos) end = git->out.size();
    // One entry: the key, then a line feed and the value when it has one.
    const std::string_view entry(git->out.data() + at, end - at);
    const size_t feed = entry.find('\n');
    if (feed == std::string_view::npos) {
      entries.emplace_back(std::string(entry), std::nullopt);
    } else {
      entries.emplace_back(std::string(entry.substr(0, feed)), std::string(entry.substr(feed + 1)));
    }
    at = end + 1;
  }
  return entries;
}

std::vector<std::string> filter_drivers_of(const GitConfigEntries& entries) {
  constexpr std::string_view kSection = "filter.";
  std::set<std::string> names;
  for (const auto& [key, value] : entries) {
    const size_t last_dot = key.rfind('.');
    if (key.starts_with(kSection) && last_dot != std::string::npos &&
        last_dot > kSection.size()) {
      names.insert(key.substr(kSection.size(), last_dot - kSection.size()));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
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

namespace {

// Appends the NUL-terminated names of `out` ("ls-files -z") to `names`.
void append_nul_separated(const std::string& out, std::vector<std::string>& names) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) names.push_back(out.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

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
    if (git.success) append_nul_separated(git.out, tracked);
  }
  return tracked;
}

std::optional<std::vector<std::string>> git_changed_files(std::string_view folder,
                                                          const std::vector<std::string>& skipped) {
  std::vector<std::string> changed;
  // --relative: names relative to `folder`, and only those below it, when it lies within the
  // repository rather than at its top.
  GitOutput against_head = run_git(
      folder, safe_diff_args({"--relative", "--name-only", "-z", "--no-renames", "HEAD", "--"}));
  if (against_head.success) {
    append_nul_separated(against_head.out, changed);
  } else {
    // Only a repository without a commit yet (or no repository, which the listing below tells)
    // stands in for HEAD with nothing: all that is staged is new. Otherwise the diff failed.
    const GitOutput head = run_git(folder, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (!head.started || head.success) return std::nullopt;
    auto staged = git_tracked_files(folder);
    if (!staged) return std::nullopt;
    changed = std::move(*staged);
  }
  std::vector<std::string> args = {"ls-files", "-z", "--others"};
  for (const std::string& pattern : skipped) args.push_back("--exclude=" + pattern);
  GitOutput untracked = run_git(folder, args);
  if (!untracked.success) return std::nullopt;
  append_nul_separated(untracked.out, changed);
  // A repository inside the folder is listed as its folder ("inner/"): not a file.
  std::erase_if(changed, [](const std::string& name) { return name.ends_with('/'); });
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

std::optional<std::vector<std::string>> git_tracked_files(std::string_view folder) {
  GitOutput git = run_git(folder, {"ls-files", "-z", "--cached"});
  if (!git.success) return std::nullopt;
  std::vector<std::string> tracked;
  append_nul_separated(git.out, tracked);
  return tracked;
}

std::string git_quoted(std::string_view prefix, std::string_view path, bool quote_high) {
  const auto needs_quote = [quote_high](unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (quote_high && c >= 0x80);
  };
  bool quote = false;
  for (const char c : path) quote = quote || needs_quote(static_cast<unsigned char>(c));
  std::string plain = std::string(prefix) + std::string(path);
  if (!quote) return plain;
  std::string out = "\"";
  for (const char ch : plain) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (needs_quote(c)) {
          const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7))};
          out.append(octal, sizeof octal);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string new_link_diff(std::string_view path, std::string_view target) {
  // git abbreviates object ids to 7 hex digits in small repositories.
  const std::string blob = util::git_blob_id(target).substr(0, 7);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < target.size()) {
    const size_t end = target.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(target.substr(start));
      start = target.size();
    } else {
      lines.push_back(target.substr(start, end - start));
      start = end + 1;
    }
  }
  std::string diff = "diff --git " + git_quoted("a/", path) + " " + git_quoted("b/", path) + "\n";
  // git ends a file line with a tab when the name holds a space, so the name's end is plain.
  const std::string name_b = git_quoted("b/", path);
  diff += "new file mode 120000\nindex 0000000.." + blob + "\n--- /dev/null\n+++ " + name_b +
          (name_b.find(' ') != std::string::npos ? "\t\n" : "\n");
  if (lines.empty()) return diff;
  diff += lines.size() == 1 ? "@@ -0,0 +1 @@\n"
                            : "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (const std::string_view line : lines) {
    diff += "+";
    diff += line;
    diff += "\n";
  }
  if (!target.ends_with('\n')) diff += "\\ No newline at end of file\n";
  return diff;
}

}  // namespace quor::workspace
