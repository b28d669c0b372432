#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "govern/class_choice.h"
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
  // names changed files; paths outside the folder, and those that could not be followed, are not
  // among them.
  std::vector<std::string> repository_paths;
  // Further names that count for the call's class, by the path the input holds once respelled,
  // each list sorted and unique: a path's lexical form where it is not its repository path, the
  // repository path a tool reaches when it tidies the path as text before it opens it, where
  // the path leads outside the folder, its readings against the home and working folders, and
  // the other names the folder holds for any of those files that has more than one name (hard
  // links: those git tracks and governed ones it does not), also where the path names the file
  // from outside the folder.
  govern::OtherNames other_names;
  // The declared paths that could not be followed (workspace::DeclaredPath::not_followed), as
  // declared, sorted: decided by their text alone.
  std::vector<std::string> not_followed;
};

// For a Cursor or Claude hook, whose paths name files of the watched folder: resolves every path
// the tool input names (relative paths are taken relative to the folder; /proc/self/cwd and
// /proc/thread-self/cwd lead to `working_folder`, the calling agent's working folder, or to the
// folder when the call gives none) and writes each one whose text is not its normal form as that
// form, in place in `tool_input`: its path in the folder (workspace::DeclaredPath) where it
// leads into the folder, else its lexical form (below the folder relative to it, else absolute
// or beginning with ".."). A path that names the folder itself stays as written.
//
// Every file the path may name counts among its other names: where it leads on disk when that
// is outside the folder (by that whole text); for a path beginning with "~/", the same path read
// against `home_folder` (absolute; none: not read so); for a relative path, the same path read
// against `working_folder` when that is not the folder. Those readings are not marked: the
// path as the folder reads it is.
//
// Looks at the file system (metadata only: a path whose text differs from its normal form is
// resolved a second time as tidied), and at git's index through `tracked` only when a named
// file has more than one name: called before the runtime lock.
HookFiles locate_hook_files(const workspace::DeclaredPaths& folder,
                            const workspace::TrackedNames& tracked, canonical::Json& tool_input,
                            std::string_view working_folder = {},
                            std::string_view home_folder = {});

// For every other caller (the MCP connector's GitHub writes, ...), whose paths name no local
// file: writes each path the tool input names in its lexical normal form
// (workspace::lexical_normal_path), in place; a ".." that climbs above its start is kept.
void normalize_declared_paths(canonical::Json& tool_input);

}  // namespace quor::service
