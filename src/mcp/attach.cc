#include "mcp/attach.h"

#include <filesystem>
#include <system_error>

#include "canonical/json_writer.h"
#include "mcp/repo_slug.h"
#include "util/percent.h"
#include "util/process.h"
#include "util/unicode.h"

namespace quor::mcp {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto value = arguments.find(std::string(key));
  if (value == arguments.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Creation is idempotent by repository: the gateway answers the stored project of a repository
// it already knows, so the listing (the whole state view, which grows with the history) is never
// read.
McpResult<Json> find_or_create_project(const GatewayClient& gateway, const std::string& slug) {
  Json body = Json::object();
  body["kind"] = "github";
  body["name"] = slug;
  body["repo"] = slug;
  auto created = gateway.send("POST", "/api/projects", body);
  if (!created) return std::unexpected(std::move(created.error()));
  return answer_json(*created);
}

bool is_existing_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Clones the repository into `folder` unless that already is a directory. True when cloned.
McpResult<bool> ensure_clone(const McpSettings& settings, const std::string& slug,
                             const fs::path& folder) {
  if (is_existing_directory(folder)) return false;
  const fs::path parent = folder.parent_path();
  if (parent.empty()) return std::unexpected(std::string(kInvalidReposRoot));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected("could not create the repos folder " + parent.string() + ": " +
                           error.message());
  }
  // The child must not touch the reply stream nor read the agent's requests, and must never
  // wait on a password prompt.
  util::ProcessSpec clone;
  clone.argv = {"git", "clone", "--", "https://" + settings.github_web_host + "/" + slug + ".git",
                folder.string()};
  clone.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  clone.stdout_mode = util::ProcessSpec::Stdout::kToStderr;
  clone.stderr_mode = util::ProcessSpec::Stderr::kInherit;
  clone.timeout = std::chrono::minutes(30);  // a large repository over a slow line
  auto done = util::run_process(clone);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!done->success()) return std::unexpected(clone_failure_text(slug));
  return true;
}

}  // namespace

std::string clone_failure_text(std::string_view slug) {
  return "git clone of " + std::string(slug) +
         " failed. If it's private, make sure `gh auth login` or your git credential helper is "
         "already set up on this machine.";
}

Json attach_repo(McpSession& session, const GatewayClient& gateway, const Json& arguments) {
  const McpSettings& settings = session.settings;
  const auto repo = text_argument(arguments, "repo");
  // The slug names a folder and a URL path: only a plain owner/name gets that far.
  const std::string slug = repo ? parse_repo_slug(*repo, settings.github_web_host) : "";
  if (!is_attachable_slug(slug)) return tool_error_result(std::string(kAttachNeedsRepo));
  std::optional<std::string> local_path;
  if (const auto given = text_argument(arguments, "local_path")) {
    if (!util::is_blank(*given)) local_path = std::string(util::trim_unicode(*given));
  }

  auto project = find_or_create_project(gateway, slug);
  if (!project) return tool_error_result(std::move(project.error()));
  const auto id = project->is_object() ? project->find("id") : project->end();
  if (!project->is_object() || id == project->end() || !id->is_string()) {
    return tool_error_result(std::string(kNoProjectId));
  }
  const std::string project_id = id->get<std::string>();

  bool cloned = false;
  fs::path path;
  if (local_path) {
    path = *local_path;
  } else {
    // "owner/name" -> "owner__name" (the slug holds exactly one "/").
    std::string folder_name = slug;
    folder_name.replace(folder_name.find('/'), 1, "__");
    path = fs::path(settings.repos_dir) / folder_name;
    auto made = ensure_clone(settings, slug, path);
    if (!made) return tool_error_result(std::move(made.error()));
    cloned = *made;
  }
  if (!is_existing_directory(path)) {
    return tool_error_result(path.string() +
                             " is not a directory; pass an existing local clone as local_path, "
                             "or omit it to let Quor clone one.");
  }

  auto observed = gateway.send(
      "POST", "/api/projects/" + util::percent_encode(project_id) + "/observe", std::nullopt);
  if (!observed) return tool_error_result(std::move(observed.error()));

  Json result = Json::object();
  result["cloned"] = cloned;
  result["dashboard_url"] = gateway.base() + "?project=" + project_id;
  result["local_path"] = path.string();
  result["observing"] = true;
  result["project_id"] = project_id;
  result["repo"] = slug;
  session.current_project_id = project_id;
  session.current_repo = slug;
  return text_result(canonical::to_pretty_json(result));
}

}  // namespace quor::mcp
