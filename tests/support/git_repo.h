#pragma once

#include <string>
#include <vector>

// A real git repository in a temporary folder for tests of the workspace and the folder watch:
// created with one configured author, removed with its contents at the end of the scope.
namespace quor::test_support {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() and `relative` joined with "/".
  std::string at(const std::string& relative) const;
  // Writes `contents` to `relative`, creating the folders above it.
  void write(const std::string& relative, const std::string& contents) const;
  std::string read(const std::string& relative) const;
  void make_dir(const std::string& relative) const;
  // A symbolic link at `relative` pointing to `target` (as written).
  void link(const std::string& relative, const std::string& target) const;
  void remove(const std::string& relative) const;

 private:
  std::string path_;
};

class GitRepo : public TempFolder {
 public:
  // "git init" on branch main; no commit yet.
  GitRepo();

  // Runs git in the repository; the test fails when git does not succeed. Gives its output.
  std::string git(std::vector<std::string> args) const;
  // Adds everything and commits it.
  void commit_all(const std::string& message = "commit") const;
};

}  // namespace quor::test_support
