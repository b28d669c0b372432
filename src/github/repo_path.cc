/*
 * Turns untrusted repository names and paths into pieces of API paths. Owner and name pass a
 * character check and are joined without encoding, while file paths and branch names are
 * percent-encoded after empty, "." and ".." segments are refused.
 */
#include "github/repo_path.h"

#include "util/percent.h"
#include "util/repo_name.h"

namespace quor::github {

std::expected<RepoName, std::string> split_repo(std::string_view repo) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string(kRepoFormatError));
  // The name keeps any further "/", so "a/b/c" gives the name "b/c"; repo_api_path's character
  // check then decides whether it passes.
  return RepoName{std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1))};
}

std::expected<std::string, std::string> repo_api_path(std::string_view owner,
                                                      std::string_view name) {
  if (!util::is_safe_repo_part(owner) || !util::is_safe_repo_part(name)) {
    return std::unexpected(std::string(kRepoFormatError));
  }
  // Both halves are unreserved characters only: they need no encoding.
  std::string path = "/repos/";
  path += owner;
  path += '/';
  path += name;
  return path;
}

std::expected<std::string, std::string> encode_path_segments(std::string_view path,
                                                             std::string_view what) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last segment the length is npos and the rest is taken. A trailing "/" leaves an
    // empty last segment, and "a//b" an empty middle one; both are refused.
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(std::string(what) +
                             " must be a relative path without empty, \".\" or \"..\" segments");
    }
    // Only the text of each segment goes through percent_encode; the joining slashes stay literal.
    if (!out.empty()) out += '/';
    out += util::percent_encode(segment);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::expected<std::string, std::string> encode_path_segment(std::string_view segment,
                                                            std::string_view what) {
  if (segment.empty() || segment == "." || segment == "..") {
    return std::unexpected(std::string(what) + " must not be empty, \".\" or \"..\"");
  }
  return util::percent_encode(segment);
}

}  // namespace quor::github
