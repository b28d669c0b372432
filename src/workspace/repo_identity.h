#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/project.h"

// What a workspace folder's repository is called, and which governed project a change there
// belongs to. Used by the folder watch and by the observation of the workspace project.
namespace quor::workspace {

// The repository slug of `folder`, normally "owner/name" as GitHub writes it:
// 1. the "origin" remote ("git remote get-url origin", counted only when git succeeds with UTF-8
//    output), trimmed, with every trailing ".git" removed;
// 2. a remote beginning "git@" and holding ":" gives what follows the first ":" (any host);
// 3. else a remote holding `web_host` followed by "/" gives what follows its first occurrence
//    (the HTTPS form, and ssh://git@host/...);
// 4. else the folder's final path component when it is UTF-8 (a remote of another host in
//    HTTPS form included), else "local".
// The letter case of the remote is kept. Runs git: call it without the runtime lock.
std::string repo_slug_for_dir(std::string_view folder, std::string_view web_host);

// The project a watched change belongs to, given every stored project in the store's order
// (an unreadable list passed as empty): the first project of kind "github" that is observing
// and whose repo equals `slug` ignoring ASCII letter case; else the first of kind "workspace";
// else none.
std::optional<std::string> find_observed_github_project(
    std::span<const records::ProjectRecord> projects, std::string_view slug);

}  // namespace quor::workspace
