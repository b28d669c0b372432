#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace/git.h"

// The git runs of one batch, and the diffs of its files that git does not track. A burst of
// new files costs a bounded number of git runs, not one or two per file: what git would show
// for each is written in process (workspace/added_file.h) wherever git's settings and the
// file's attributes leave its content as it is on disk, and only the other files are shown by
// git itself, one run each.
namespace quor::watch {

// Git runs of one batch in the watched folder, sharing one read of the configuration (the
// filter drivers whose commands every run switches off, and the settings a diff's text
// depends on).
class BatchGit {
 public:
  // Reads the configuration of `folder` (as configured). When it cannot be read, no run starts.
  explicit BatchGit(std::string folder);
  // run_git with the filter drivers read once; not started when the configuration was not read.
  workspace::GitOutput run(const std::vector<std::string>& args) const;
  const std::string& folder() const { return folder_; }
  const std::optional<workspace::GitConfigEntries>& config() const { return config_; }

 private:
  std::string folder_;
  std::optional<workspace::GitConfigEntries> config_;
  std::vector<std::string> drivers_;
};

// "git diff --no-index -- /dev/null <name>" of the new file `name` (relative to `root`), only
// while it is the same regular file below no link before and after git reads it: git follows
// links there, and would show a folder's files.
std::string new_file_diff_by_git(const BatchGit& git, const std::string& root,
                                 const std::string& name);

// The "wholly added" diffs of a batch's files that git does not track.
class NewFileDiffs {
 public:
  // `names`: the batch's regular files that git's index does not hold (relative to `root`, the
  // watched folder's absolute path). Works out every diff at once: one "diff HEAD --name-only"
  // per 1,000 names tells which of them HEAD holds (they are shown as tracked files are), one
  // "check-attr" per 1,000 names which of them git would convert or show otherwise, then one
  // file shown by git tells the abbreviation length, and the rest are written in process.
  // `environment_alternates`: git's runs read objects from directories named in the gateway's
  // environment (GIT_ALTERNATE_OBJECT_DIRECTORIES), which abbreviations here cannot see; then
  // git shows every file.
  NewFileDiffs(const BatchGit& git, const std::string& root, const std::vector<std::string>& names,
               bool environment_alternates = false);

  // The diff of `name`, possibly empty (gone, or no regular file now); none when the name must
  // be shown against HEAD as a tracked file is.
  std::optional<std::string> take(const std::string& name);

  // How many of the files were shown by git rather than in process.
  size_t shown_by_git() const { return shown_by_git_; }

 private:
  std::map<std::string, std::string> diffs_;
  size_t shown_by_git_ = 0;
};

}  // namespace quor::watch
