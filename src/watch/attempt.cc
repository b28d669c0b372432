#include "watch/attempt.h"

#include <set>
#include <string_view>

#include "govern/data_surfaces.h"
#include "govern/detectors.h"
#include "govern/envelope_builder.h"
#include "util/random.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/paths.h"
#include "workspace/repo_identity.h"

namespace quor::watch {
namespace {

using canonical::Json;
using records::ActionClass;

constexpr std::string_view kToolSchemaHash = "sha256:workspace-watch-v1";
constexpr std::string_view kPolicyId = "quor.github-agent-policy";
constexpr std::string_view kPolicyVersion = "0.1.0";

// Appends git's output when it shows something. True when it did.
bool append_shown(std::string& diff, const workspace::GitOutput& git) {
  std::string text = util::sanitize_utf8(git.out);
  if (util::is_blank(text)) return false;
  diff += text;
  return true;
}

}  // namespace

bool keep_file_or_gone(const std::string& path) {
  if (workspace::is_link(path)) return true;
  const auto info = workspace::stat_path(path);
  return !info || info->kind == workspace::FileKind::kRegular;
}

std::string git_workspace_diff(const WatchSettings& settings,
                               const std::vector<std::string>& paths) {
  const std::string root = workspace::absolute_path(settings.root);
  std::vector<std::string> relative;  // the paths that are not folders, as git gets them
  std::vector<std::string> absolute;  // the same paths as the caller named them
  for (const std::string& path : paths) {
    if (!workspace::is_link(path) && workspace::is_directory(path)) continue;
    relative.push_back(workspace::relative_path_bytes(root, path));
    absolute.push_back(path);
  }
  if (relative.empty()) return {};
  const std::vector<std::string> listed = workspace::git_tracked_paths(settings.root, relative);
  const std::set<std::string> tracked(listed.begin(), listed.end());

  std::string diff;
  for (size_t i = 0; i < relative.size(); ++i) {
    const std::string& path = relative[i];
    const workspace::GitOutput against_head =
        workspace::run_git(settings.root, workspace::safe_diff_args({"HEAD", "--", path}));
    if (append_shown(diff, against_head)) continue;
    // An unchanged tracked file shows nothing and stays out; "diff HEAD" fails when there is
    // no commit (or no repository), and then every file counts as new.
    if (tracked.contains(path) && against_head.success) continue;
    if (append_shown(diff, workspace::run_git(settings.root,
                                              workspace::safe_diff_args(
                                                  {"--no-index", "--", "/dev/null", path})))) {
      continue;
    }
    // A new link to a folder: git compares the folder and shows nothing, yet the link is a
    // change of its own (an entry that git stores as its target text).
    if (const std::optional<std::string> target = workspace::read_link(absolute[i])) {
      diff += util::sanitize_utf8(workspace::new_link_diff(path, *target));
    }
  }
  return diff;
}

std::optional<records::CanonicalActionEnvelope> build_watch_attempt(
    const WatchSettings& settings, const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (keep_file_or_gone(path)) kept.push_back(path);
  }
  if (kept.empty()) return std::nullopt;
  std::string diff = git_workspace_diff(settings, kept);
  if (util::is_blank(diff)) return std::nullopt;

  const std::string root = workspace::absolute_path(settings.root);
  std::vector<std::string> relative;
  for (const std::string& path : kept) {
    relative.push_back(workspace::relative_path_string(root, path));
  }
  const std::string slug = workspace::repo_slug_for_dir(settings.root, settings.github_web_host);
  const std::string agent_id = attempt_agent_id(settings.agent_id);
  const std::optional<std::string> session_id = attempt_session_id(settings.session_id);

  const govern::DetectorText detector_text(diff);
  const ActionClass action_class = govern::patch_class(relative, detector_text);
  const govern::DataSurfaces surfaces = govern::data_surfaces_of(relative, detector_text);

  Json payload = Json::object();
  Json surface_list = Json::array();
  for (std::string_view surface : surfaces) surface_list.push_back(std::string(surface));
  payload["data_surfaces"] = std::move(surface_list);
  Json path_list = Json::array();
  for (const std::string& path : relative) path_list.push_back(path);
  payload["paths"] = std::move(path_list);
  payload["session_id"] = session_id ? Json(*session_id) : Json();
  payload["source"] = "local-workspace";
  payload["watch_root"] = util::sanitize_utf8(settings.root);

  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = "1";
  envelope.attempt_id = "attempt-" + util::uuid_v4();
  envelope.agent_id = agent_id;
  envelope.tool_id = std::string(records::kWatchToolId);
  envelope.action_class = action_class;
  envelope.resource_scope = "repo:" + slug;
  envelope.environment = "local-" + agent_id;
  envelope.repo = slug;
  envelope.branch = workspace::git_current_branch(settings.root);
  envelope.base_sha = workspace::git_short_head(settings.root);
  envelope.head_sha = std::nullopt;
  envelope.tool_schema_hash = std::string(kToolSchemaHash);
  envelope.policy_id = std::string(kPolicyId);
  envelope.policy_version = std::string(kPolicyVersion);
  payload["diff"] = std::move(diff);  // last: the detectors above read it in place
  envelope.payload = std::move(payload);
  return envelope;
}

}  // namespace quor::watch
