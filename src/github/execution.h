#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "github/config.h"
#include "github/credentials.h"
#include "records/envelope.h"

// Carrying out an approved write on GitHub. The envelope's action class picks exactly one
// operation: a file written through the contents API, a pull request from the envelope's
// branch, or, for reads, nothing. Merges and every other class are refused; a merge is left to
// a human merge gate after a pull request. The token only ever travels in request headers: the
// result names the executor, never the credential.
namespace quor::github {

// How a write starts. kLookFirst is for a write an earlier approval began whose outcome is not
// known (its answer was lost, or the gateway stopped meanwhile): GitHub is asked first whether it
// already holds the write (find_github_release), and when it does the result is made from what
// GitHub shows and nothing is written.
enum class Release { kWrite, kLookFirst };

// Executes `envelope` and returns the result JSON (keys sorted):
// - read_files: {"executor": "quor-github-app", "op": "read", "repo"}; no request, no token.
// - open_pr: {"executor", "html_url", "number", "op": "open_pr"} (open_release_pr).
// - file-writing classes: {"executor", "html_url", "op": "put_contents", "path"} after a GET
//   of the current file (a 404 means a new file) and a PUT of the payload's "content" (else the
//   whole payload, indented) to the payload's "path" (else ".quor/receipts/{attempt}.json") on
//   the envelope's branch (else "main").
// Fails with "envelope missing repo", "repo must be owner/name", the merge and
// not-executed refusals, a refused path, the credential's texts or the requests' texts.
std::expected<canonical::Json, std::string> execute_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const records::CanonicalActionEnvelope& envelope, Release release = Release::kWrite);

// Whether GitHub already holds the write of `envelope`, with the result execute_github_release
// would have given for it: for a file, the file on the branch whose content equals what the
// write puts there (compared byte for byte); for a pull request, an open one of the envelope's
// head and base, or a closed one of them that this attempt opened (its body names the attempt).
// Nothing when it does not; fails as execute_github_release does, or with the requests' texts.
// Reads and refused classes hold nothing.
std::expected<std::optional<canonical::Json>, std::string> find_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const records::CanonicalActionEnvelope& envelope);

// Opens the pull request of an open_pr envelope: head the envelope's branch ("open_pr needs
// branch" without one), base the payload's "base" (else "main"), title the payload's "title"
// (else "Quor-released change").
std::expected<canonical::Json, std::string> open_release_pr(
    const GithubConfig& github, const GithubCredential& credential, std::string_view owner,
    std::string_view name, const records::CanonicalActionEnvelope& envelope);

}  // namespace quor::github
