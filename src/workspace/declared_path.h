#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workspace/files.h"

// A file path an agent's tool call names, taken to the name git gives that file in the watched
// folder: the tool writes through every link on the way, so a path through a folder link
// (docs/wf/ci.yml with docs/wf -> ../.github/workflows) names the file at the link's target
// (.github/workflows/ci.yml), and it is that file the call is decided and recorded for.
//
// Only metadata is looked at (lstat and the text of links); no file is opened or read. A path
// that does not exist yet (a new file) is resolved through the part of it that does, the rest
// taken as written.
namespace quor::workspace {

struct DeclaredPath {
  // The file's path relative to the folder's real location, components joined with "/", as the
  // watch names a changed file: the one normal form of every spelling of that file's path (no
  // empty, "." or ".." component, not absolute, links on the way followed). None when the path
  // leads outside the folder, names the folder itself, or cannot be resolved (a loop of links,
  // a folder that cannot be searched).
  std::optional<std::string> repository_path;
  // What the path names now (links followed), when it exists: inside the folder or outside it.
  std::optional<FileInfo> file;
  // Where the path leads on disk when that is outside the folder: absolute, links on the way
  // followed (the text of the file a tool that writes through the path changes). None when it
  // leads into the folder (see repository_path) or cannot be followed.
  std::optional<std::string> outside_path;
  // The path by its text alone (lexical_normal_path): relative to the folder when it lies below
  // either spelling of it (a relative path is taken from the folder), else absolute as declared
  // or beginning with the ".." that climb above the folder. The name a tool that tidies a path as
  // text before it opens it writes. None for the folder itself and an empty path.
  std::optional<std::string> lexical_path;
  // True when some part of the path could not be followed for a reason other than its absence
  // (or a file where a folder was named): a loop of links, a name too long, a part that may not
  // be looked at, a link that cannot be read. The path then has no repository path: it is known
  // only by its text.
  bool not_followed = false;
};

// Made once for the life of the gateway and shared by every request: its answers are const and
// safe from any thread. The folder's real location is found once; when the folder's path names
// another folder later (moved, replaced), it is found again for each answer.
class DeclaredPaths {
 public:
  // `folder`: the watched folder as configured (relative: to the current directory). A folder
  // whose real location cannot be found holds nothing.
  explicit DeclaredPaths(std::string_view folder);

  // `declared`: absolute, or relative to the folder. `working_folder`: the absolute working
  // folder of the process that names the path, where /proc/self/cwd and /proc/thread-self/cwd
  // lead (however the path reaches them); anything else (none given): the folder. Every other
  // link, those below /proc included, is followed as the gateway sees it. A folder on the way
  // that is the watched folder itself (same device and inode: a bind mount of it, say) counts
  // as the folder, whatever its path.
  DeclaredPath resolve(std::string_view declared, std::string_view working_folder = {}) const;

  // The folder as configured, made absolute.
  const std::string& folder() const { return absolute_; }

 private:
  std::optional<std::string> lexical_form(std::string_view declared) const;

  std::string absolute_;
  std::string normal_;                 // absolute_ in its lexical normal form
  std::optional<std::string> real_;    // its real location, when it was found
  std::optional<FileInfo> real_file_;  // the folder found there
};

}  // namespace quor::workspace
