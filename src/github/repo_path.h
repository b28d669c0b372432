#pragma once

#include <expected>
#include <string>
#include <string_view>

// Request paths built from text that comes from outside (envelopes, payloads, GitHub's own
// answers). Such text never changes which endpoint a request reaches: owner and name are
// restricted to the characters GitHub allows in them, and every other untrusted piece is
// percent-encoded segment by segment, with empty, "." and ".." segments refused, so that it
// can neither climb out of its place in the path nor start a query or fragment.
namespace quor::github {

inline constexpr std::string_view kRepoFormatError = "repo must be owner/name";

struct RepoName {
  std::string owner;
  std::string name;
};

// Splits at the first "/": owner before it, name after it (which may hold further "/"); fails
// with "repo must be owner/name" when there is no "/". Nothing else is checked here.
std::expected<RepoName, std::string> split_repo(std::string_view repo);

// "/repos/{owner}/{name}"; fails with "repo must be owner/name" unless both halves are safe.
std::expected<std::string, std::string> repo_api_path(std::string_view owner,
                                                      std::string_view name);

// A relative path ("docs/a b.md") as URL path segments ("docs/a%20b.md"): split at "/", each
// segment percent-encoded. Fails with "{what} must be a relative path without empty, \".\"
// or \"..\" segments" for an empty path, a leading, trailing or doubled "/", or a "." or ".."
// segment.
std::expected<std::string, std::string> encode_path_segments(std::string_view path,
                                                             std::string_view what);

// One untrusted text as a single URL path segment, "/" included in the encoding (a branch name
// where GitHub's path has room for one segment only, such as a tree's). Fails with "{what}
// must not be empty, \".\" or \"..\"" for those three.
std::expected<std::string, std::string> encode_path_segment(std::string_view segment,
                                                            std::string_view what);

}  // namespace quor::github
