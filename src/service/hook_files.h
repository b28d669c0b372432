#pragma once

#include <string>
#include <vector>

#include "canonical/json.h"
#include "workspace/declared_path.h"
#include "workspace/hard_links.h"

// The files an agent's tool call names, in one spelling each: what the call is classified by,
// what its payload records, and what its hook-write marks name, so that no way of writing a path
// and no other name of a file (a folder link, a hard link) takes a governed file out of its
// class. Only the path members of the tool input (govern::tool_call_paths) are written again;
// the payload's digest, which a review approves, covers the input as the gateway holds it.
namespace quor::service {

struct HookFiles {
  // The named files' paths in the folder (links followed), sorted and unique, as the watch
  // names changed files; paths outside the folder are not among them.
  std::vector<std::string> repository_paths;
  // Other names git tracks in the folder for any of those files that has more than one name
  // (hard links), sorted and unique.
  std::vector<std::string> other_names;
};

// For a Cursor or Claude hook, whose paths name files of the watched folder: resolves every path
// the tool input names (relative paths are taken relative to the folder) and writes each one
// whose text is not its path in the folder (workspace::DeclaredPath) as that path, in place in
// `tool_input`. A path that leads outside the folder stays as written. Looks at the file system
// (metadata only), and at git's index through `tracked` only when a named file has more than
// one name: called before the runtime lock.
HookFiles locate_hook_files(const workspace::DeclaredPaths& folder,
                            const workspace::TrackedNames& tracked, canonical::Json& tool_input);

// For every other caller (the MCP connector's GitHub writes, ...), whose paths name no local
// file: writes each path the tool input names in its lexical normal form
// (workspace::lexical_normal_path), in place; one that climbs above its start stays as written.
void normalize_declared_paths(canonical::Json& tool_input);

}  // namespace quor::service
