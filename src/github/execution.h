#pragma once

#include <expected>
#include <functional>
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

// How a write starts. kLookFirst is for a write an earlier approval may have sent whose outcome
// is not known (no answer, a time-out or a 5xx, or the gateway stopped meanwhile): GitHub is
// asked first whether it holds this attempt's write (find_github_release), and when it does the
// result is made from what GitHub shows and nothing is written.
enum class Release { kWrite, kLookFirst };

// What a failed execution did with the one request that writes (a file's PUT, a pull request's
// POST).
enum class WriteSent {
  kNo,       // not sent: a refusal, the credential, a read or the caller's hook failed first
  kRefused,  // sent and answered 4xx: GitHub wrote nothing
  kMaybe,    // sent and it may have been taken: no answer, a time-out, a 5xx, or an answer that
             // could not be read
};

struct ReleaseError {
  std::string text;
  WriteSent write = WriteSent::kNo;
};

// Called just before the request that writes is sent, once every read is done and the
// credential is in hand; when it fails, nothing is sent and the execution fails with its text.
using BeforeWrite = std::function<std::expected<void, std::string>()>;

// Executes `envelope` and returns the result JSON (keys sorted):
// - read_files: {"executor": "quor-github-app", "op": "read", "repo"}; no request, no token.
// - open_pr: {"executor", "html_url", "number", "op": "open_pr"} from GitHub's answer to the
//   POST of the pull request (head the envelope's branch, base the payload's "base", body
//   "Exact-payload receipt attempt {attempt}").
// - file-writing classes: {"executor", "html_url", "op": "put_contents", "path"} after a GET
//   of the current file (a 404 means a new file) and a PUT, with the commit message
//   "quor: release {attempt}", of the payload's "content" (else the whole payload, indented) to
//   the payload's "path" (else ".quor/receipts/{attempt}.json") on the envelope's branch (else
//   "main").
// Fails with "envelope missing repo", "repo must be owner/name", the merge and
// not-executed refusals, a refused path, the credential's texts or the requests' texts.
std::expected<canonical::Json, ReleaseError> execute_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const records::CanonicalActionEnvelope& envelope, Release release = Release::kWrite,
    const BeforeWrite& before_write = {});

// Whether GitHub holds this attempt's write, with the result execute_github_release would have
// given for it. A write counts only when it names the attempt: a pull request of the envelope's
// head and base, open or closed, whose body carries the gateway's text for the attempt; a
// commit of the file's path on its branch whose message does. Whatever else GitHub holds (a
// file of the same content, another pull request of that head and base) is not this attempt's.
// Nothing for an envelope no write could be sent for (reads, classes not executed, a
// repository, path or branch refused before any request). Fails with the credential's or the
// requests' texts: GitHub cannot tell.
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
