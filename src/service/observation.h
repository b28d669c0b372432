#pragma once

#include <string_view>

#include "github/repo_reads.h"
#include "govern/classification_summary.h"
#include "records/project.h"
#include "service/error.h"
#include "service/services.h"

// Taking stock of a project's files: each file its repository (or, for the workspace project,
// the watched folder) holds is classified, the counts are stored in the project, the project
// becomes observing and gets its skill id, and a lane exists for every class counted.
//
// Locking: the project and the vault's development token are read under one short hold of the
// runtime lock; GitHub (installation token, tree), git and the folder walk run without it; the
// result is stored under a second hold, applied to the project as it is then (so an agent
// attached or a sync made meanwhile stays).
namespace quor::service {

inline constexpr std::string_view kNoRepoToClassify =
    "This project has no GitHub repository attached.";
inline constexpr std::string_view kNoTreeCredential =
    "GitHub App or token is required to classify the repository tree.";

// The skill id by kind: "repo:" and the repo (the project id without one) for "github" and
// "computer_use"; for any other kind (the workspace) "repo:" and the watched folder's
// repository slug.
//
// The classification by kind: "github" from the repository's tree on GitHub (the App's read
// token when the App is configured, a failure there counting as no token; else the development
// token); "computer_use" none; any other kind from a scan of the watched folder. A repository
// that is not owner/name in GitHub's characters is refused before any request. Failing to
// read the tree is not a failure of the call: its text is stored as the project's
// classify_error ("This project has no GitHub repository attached.", "GitHub App or token is
// required to classify the repository tree.", "repo must be owner/name", the request's text),
// and the counts of the last successful observation stay.
//
// Gives the project as stored. Fails (invalid) only with "no project {id}" or the store's
// text; the lanes and the project are written together or not at all.
ServiceResult<records::ProjectRecord> observe_project(Services& services,
                                                      std::string_view project_id);

// A repository's tree as the project's classification: its blob paths summarised as a folder
// scan's files are (a blank path or one inside an ignored folder counts as ignored), every other
// entry ignored, GitHub's truncated flag kept.
govern::ClassificationSummary classify_repo_tree(github::RepoTree tree);

}  // namespace quor::service
