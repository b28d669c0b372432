/*
 * Makes a folder with mkdtemp and removes it recursively on destruction, ignoring errors. The file
 * helpers resolve relative names under that folder. GitRepo runs git in the folder through
 * util::run_process and reports failures as non-fatal gtest expectations, so the test goes on
 * after a failed git call.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/process.h"

namespace quor::test_support {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quor-ws-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of `pattern` in place, so `pattern` then names the folder it
  // created. If mkdtemp fails, the expectation fails but path_ still holds the pattern.
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload means a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::at(const std::string& relative) const { return path_ + "/" + relative; }

void TempFolder::write(const std::string& relative, const std::string& contents) const {
  const std::filesystem::path file = at(relative);
  std::filesystem::create_directories(file.parent_path());
  // Binary mode and truncation write the bytes exactly as given and replace an existing file.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  EXPECT_TRUE(out.good()) << file;
}

std::string TempFolder::read(const std::string& relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void TempFolder::make_dir(const std::string& relative) const {
  std::filesystem::create_directories(at(relative));
}

void TempFolder::link(const std::string& relative, const std::string& target) const {
  std::filesystem::create_symlink(target, at(relative));
}

void TempFolder::remove(const std::string& relative) const {
  std::filesystem::remove_all(at(relative));
}

GitRepo::GitRepo() {
  // Author settings are written to this repository's own config; with signing turned off, commits
  // need no key.
  git({"-c", "init.defaultBranch=main", "init", "-q"});
  git({"config", "user.name", "Quor Test"});
  git({"config", "user.email", "test@example.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::git(std::vector<std::string> args) const {
  util::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = path();
  auto ran = util::run_process(spec);
  // Failing to start git and git exiting with an error are reported separately. Output is returned
  // even when git exits with an error.
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
  if (!ran) return {};
  EXPECT_TRUE(ran->success()) << "git " << args.front() << ": " << ran->err;
  return ran->out;
}

void GitRepo::commit_all(const std::string& message) const {
  // -A stages deletions and new files as well as changes.
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

}  // namespace quor::test_support
