#pragma once

#include <string>
#include <vector>

#include "canonical/json.h"
#include "workspace/declared_path.h"

// The files an agent hook's tool call names, as the watched folder names them: what the call is
// classified by, and what its hook-write marks name, so that no path the agent chooses and no
// other name of a file (a folder link, a hard link) takes a governed file out of its class.
// Looks at the file system (metadata only) and may run git: called before the runtime lock.
namespace quor::service {

struct HookFiles {
  // The named files' paths in the folder (links followed), sorted and unique, as the watch
  // names changed files; paths outside the folder are not among them.
  std::vector<std::string> repository_paths;
  // Other names git tracks in the folder for any of those files that has more than one name
  // (hard links), sorted and unique.
  std::vector<std::string> other_names;
};

// Resolves every path the tool input names (govern::tool_call_paths; relative paths are taken
// relative to the watched folder) and writes a path that links or ".." make name another file
// than its text says with its real location, in place in `tool_input`. Runs git only when a
// named file has more than one name.
HookFiles locate_hook_files(const workspace::DeclaredPaths& folder, canonical::Json& tool_input);

}  // namespace quor::service
