/*
 * Names the repository of a workspace folder by its origin remote, falling back to the folder's
 * own name, and picks the stored project that a change made there belongs to by that name.
 */
#include "workspace/repo_identity.h"

#include "util/ascii.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::workspace {

std::string repo_slug_for_dir(std::string_view folder, std::string_view web_host) {
  GitOutput git = run_git(folder, {"remote", "get-url", "origin"});
  std::string_view remote;
  // When git fails or prints bytes that are not UTF-8, remote stays empty and matches neither form
  // below, so the folder name decides.
  if (git.success && util::is_valid_utf8(git.out)) remote = util::trim_unicode(git.out);
  while (remote.ends_with(".git")) remote.remove_suffix(4);

  const size_t colon = remote.find(':');
  if (remote.starts_with("git@") && colon != std::string_view::npos) {
    return std::string(remote.substr(colon + 1));
  }
  if (!web_host.empty()) {
    const std::string marker = std::string(web_host) + "/";
    if (const size_t at = remote.find(marker); at != std::string_view::npos) {
      return std::string(remote.substr(at + marker.size()));
    }
  }
  const std::string_view name = final_component(folder);
  if (!name.empty() && util::is_valid_utf8(name)) return std::string(name);
  return "local";
}

std::optional<std::string> find_observed_github_project(
    std::span<const records::ProjectRecord> projects, std::string_view slug) {
  for (const records::ProjectRecord& project : projects) {
    // Every project is searched for a matching observed GitHub project before any workspace
    // project is taken, so a match wins even when a workspace project comes first in the list.
    if (project.kind == "github" && project.observing && project.repo &&
        util::equals_ignoring_ascii_case(*project.repo, slug)) {
      return project.id;
    }
  }
  for (const records::ProjectRecord& project : projects) {
    if (project.kind == "workspace") return project.id;
  }
  return std::nullopt;
}

}  // namespace quor::workspace
