#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"
#include "records/envelope.h"
#include "records/project.h"

// A repository's recent activity on GitHub (its public events list) read as write attempts:
// pull requests, pushes and CI changes made outside the gateway become envelopes of the
// project, decided like any captured write. Importing them under the runtime lock is the use
// case's business; this file only reads and maps.
namespace quor::github {

inline constexpr size_t kMaxCommitMessages = 8;
inline constexpr std::string_view kEventToolSchemaHash = "sha256:github-events-v1";
// The attempt ids of imported events: this prefix and the event's id. Only the import writes
// ids of this form, so a stored one means the event was imported.
inline constexpr std::string_view kEventAttemptPrefix = "github-";

// GET /repos/{owner}/{name}/events?per_page=30 (one page) with a user, development or
// installation token. The elements in GitHub's order; an answer that is JSON but not a list
// gives none. Fails with "repo must be owner/name" or the request's text.
std::expected<std::vector<canonical::Json>, std::string> list_repo_events(
    const GithubConfig& github, std::string_view token, std::string_view repo);

// The "message" texts of a push's commits in order, at most eight; commits without a text
// message neither count nor stop the walk.
std::vector<std::string> commit_messages(const canonical::Json& commits);

// The envelope of one event, attempt id "github-{id}", or nothing when the event is not a
// pull request, push or CI change (or has no text id or type):
// - "PullRequestEvent": open_pr on the pull request's head ref; "{action}: {title}".
// - "PushEvent": apply_patch_to_branch; the branch is the ref without "refs/heads/" (other
//   refs: the part after the last "/"); "Push to {branch}" and the commit messages.
// - a type containing "Workflow", and "CheckRunEvent": modify_github_actions; the workflow's or
//   check run's name, else "CI change".
// Links to GitHub's web pages are made on the configured web host.
std::optional<records::CanonicalActionEnvelope> github_event_to_envelope(
    const GithubConfig& github, std::string_view project_id, std::string_view repo,
    const canonical::Json& event);

// A new, unstored GitHub project of `repo`: a fresh "project-" id, name and repo the slug,
// kind and system "github", created now, everything else at its default.
records::ProjectRecord new_github_project(std::string_view repo);

}  // namespace quor::github
