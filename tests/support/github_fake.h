#pragma once

// A GitHub stand-in on 127.0.0.1 for tests of the GitHub client and of the routes that use it.
// It serves the REST paths the gateway calls with a small in-memory world (repositories,
// installations, files, branches), checks the App's JSON Web Token against the public half of
// a key made for this test run, issues installation tokens and enforces their permissions and
// repository limits, and records every request. Any method and path can be scripted to answer
// something else (a status, a redirect, a non-JSON or gzip body).
//
// Use: construct a GithubFake, describe its world, then hand the client fake_github_config().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"
#include "http/http.h"

namespace quor::http {
class HttpServer;
}

namespace quor::github::testing {

// An RSA key pair generated once per test process (2048 bits), as PEM texts.
struct TestAppKey {
  std::string private_pem;        // PKCS#8, "BEGIN PRIVATE KEY"
  std::string private_pkcs1_pem;  // the same key as "BEGIN RSA PRIVATE KEY"
  std::string public_pem;         // "BEGIN PUBLIC KEY"
};
const TestAppKey& test_app_key();

struct RecordedRequest {
  std::string method;
  std::string path;                                          // raw, still percent-encoded
  std::string query;                                         // raw, after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of a header (name compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The body read with the project's JSON reader; null when it is not JSON.
  canonical::Json json_body() const;
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static FakeAnswer json(int status, const canonical::Json& value);
  // A bare status. 204 and 304 have no body; others carry {"message": "fake message {n}"},
  // which a client must never copy into its error texts.
  static FakeAnswer status_only(int status);
  // 3xx with a Location header (absolute, or relative to the fake).
  static FakeAnswer redirect(int status, std::string location);
  // 200 with an HTML body.
  static FakeAnswer non_json();
  // 200 with the value's compact JSON, gzip-encoded, and Content-Encoding gzip.
  static FakeAnswer gzip_json(const canonical::Json& value);
};

// A token handed out by POST /app/installations/{id}/access_tokens.
struct IssuedToken {
  std::string token;
  int64_t installation_id = 0;
  canonical::Json permissions;                           // as requested
  std::optional<std::vector<std::string>> repositories;  // names, when the request limited them
};

// One answer of GET /repos/{owner}/{name}/pulls/{number}: GitHub's verdict on mergeability.
struct FakeMergeability {
  std::optional<std::string> state;  // "mergeable_state"; nullopt: left out
  std::optional<bool> mergeable;     // nullopt: null
};

struct FakePull {
  int64_t number = 0;
  std::string head;
  std::string base;
  std::string state = "open";  // "open" or "closed"
  std::string body;
};

struct FakeRepo {
  std::string full_name;                               // "owner/name"
  std::optional<std::string> default_branch = "main";  // nullopt: the answer has no such key
  std::string head_sha = "0123456789abcdef0123456789abcdef01234567";
  bool is_private = false;
  std::optional<std::string> pushed_at;
};

class GithubFake {
 public:
  static constexpr std::string_view kDefaultAppId = "424242";

  // Binds 127.0.0.1 on a free port and serves at once; throws std::runtime_error when it
  // cannot bind. `app_id` is the issuer the App token must carry; `workers` answer at once
  // (delayed answers each hold one).
  explicit GithubFake(std::string app_id = std::string(kDefaultAppId), size_t workers = 4);
  ~GithubFake();
  GithubFake(const GithubFake&) = delete;
  GithubFake& operator=(const GithubFake&) = delete;

  // "http://127.0.0.1:{port}", without a trailing "/".
  std::string base_url() const;
  const std::string& app_id() const { return app_id_; }

  // --- the world ---
  void add_repo(FakeRepo repo);
  // A repository with the defaults above.
  void add_repo(std::string_view full_name);
  // Installs the App on a repository added before (installation ids may be shared).
  void install(std::string_view full_name, int64_t installation_id);
  // A file that exists on a branch, put there by a commit of `message` (empty: GitHub's own
  // "Update {path}"); its sha is derived from its content.
  void put_file(std::string_view full_name, std::string_view branch, std::string_view path,
                std::string_view content, std::string_view message = {});
  // A file's content now (after PUTs), or nothing.
  std::optional<std::string> file(std::string_view full_name, std::string_view branch,
                                  std::string_view path) const;
  // The messages of the commits that changed a file on a branch (put_file and PUTs), newest
  // first.
  std::vector<std::string> commit_messages(std::string_view full_name, std::string_view branch,
                                           std::string_view path) const;
  // The sha the fake gives a file of this content.
  static std::string file_sha(std::string_view content);
  // A user or development token accepted with every permission on every repository; GET
  // /user answers `login` for it.
  void add_user_token(std::string token, std::string login = "octocat");
  // GitHub's OAuth token endpoint (POST /login/oauth/access_token on the web host), which
  // takes a form of client_id, client_secret, code and redirect_uri. The client fields must
  // equal these (else the JSON error "incorrect_client_credentials" or
  // "redirect_uri_mismatch", status 200 as GitHub answers).
  void set_oauth_app(std::string client_id, std::string client_secret, std::string redirect_uri);
  // A code that the endpoint exchanges once for `token` (a second use, or an unknown code,
  // gets the JSON error "bad_verification_code"); the token then answers GET /user as `login`.
  void add_oauth_code(std::string code, std::string token, std::string login = "octocat");

  // What GET /repos/{owner}/{name}/installation tells of an installation: the owning account's
  // login (default: the owner named in the request) and its permissions (default:
  // kDefaultPermissions). nullopt leaves the member out of the answer. Installation tokens
  // are refused (422) for permissions the installation does not grant.
  void set_installation(int64_t installation_id, std::optional<std::string> account_login,
                        std::optional<canonical::Json> permissions);
  static canonical::Json default_permissions();
  // A repository ruleset as GET /repos/{owner}/{name}/rulesets/{id} answers it (it needs an
  // integer "id"); the list answers each without its "rules".
  void add_ruleset(std::string_view full_name, canonical::Json ruleset);
  // What GET /repos/{owner}/{name}/events answers (default: an empty list).
  void set_events(std::string_view full_name, canonical::Json answer);
  // What GET /repos/{owner}/{name}/git/trees/{branch} answers for an existing branch.
  void set_tree(std::string_view full_name, canonical::Json answer);
  // The verdicts of successive pull request reads, the last one repeated (default: state
  // "unknown", mergeable null).
  void set_mergeability(std::vector<FakeMergeability> answers);
  // Branches created through POST git/refs and not deleted since.
  std::vector<std::string> created_branches(std::string_view full_name) const;
  // In the order they were opened.
  std::vector<FakePull> pulls(std::string_view full_name) const;
  // A pull request that exists already (its number is given by the fake). GitHub refuses to open
  // a second open pull request of one head and base (422); this seeds the world as it is.
  void add_pull(std::string_view full_name, FakePull pull);

  // --- scripting ---
  // Every later request with this method and raw path gets `answer` instead of the world's.
  void set_answer(std::string method, std::string path, FakeAnswer answer);
  // Every later request with this method and raw path is carried out by the world as usual, but
  // answered with `answer`: a write GitHub took whose answer was lost on the way.
  void set_answer_after(std::string method, std::string path, FakeAnswer answer);
  // Ends both kinds of scripted answers.
  void clear_answers();
  // Every request waits this long before it is answered (a slow GitHub for the benchmarks;
  // tests hold answers instead, below).
  void set_delay(std::chrono::milliseconds delay);
  // Requests that `match` accepts (hold_all: every request; hold(method, path): those with this
  // method and raw path) are recorded as they arrive (wait_for_request sees them) but answered
  // only once the test calls release(), so a check made while a caller waits for GitHub never
  // races an answer. Each held request keeps one worker.
  void hold(std::function<bool(const RecordedRequest&)> match);
  void hold(std::string method, std::string path);
  void hold_all();
  // Answers the held requests and holds none from now on (also done on destruction).
  void release();

  // Whether this fake's requests go to the peer-check log (default: yes). The web endpoints
  // under /login/ are never logged: they are not part of the REST description.
  void set_peer_checked(bool checked);

  // --- observation ---
  std::vector<RecordedRequest> requests() const;
  // Waits until some request that `match` accepts has arrived (before any delay), for at most
  // `timeout`; false when none did.
  bool wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                        std::chrono::milliseconds timeout) const;
  // Waits until at least `n` requests have arrived, for at most `timeout`; false when fewer did.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<IssuedToken> issued_tokens() const;
  void clear_requests();

 private:
  struct File {
    std::string content;
    std::string sha;
  };
  struct Commit {
    std::string sha;
    std::string message;
    std::string path;  // the one file it changed
  };
  using FileKey = std::tuple<std::string, std::string, std::string>;  // repo, branch, path

  http::Response handle(http::Request& request);
  http::Response route(const http::Request& request, const std::vector<std::string>& seg);
  http::Response exchange_oauth_code(const http::Request& request);
  // Nothing when the request carries a valid App token; else the 401 answer.
  std::optional<http::Response> check_jwt(const http::Request& request) const;
  // Whether the bearer token may use `permission` at `level` on the repository; else the
  // answer to send (401 unknown token, 403 not allowed).
  std::optional<http::Response> check_token(const http::Request& request,
                                            const std::string& full_name,
                                            std::string_view permission,
                                            std::string_view level) const;
  const FakeRepo* find_repo(const std::string& full_name) const;
  // The head commit of an existing branch (the default branch or a created one).
  std::optional<std::string> branch_head(const FakeRepo& repo, const std::string& branch) const;
  // Writes a file on a branch with a commit of its own; returns the commit's sha. Holds mutex_.
  std::string commit_file(const std::string& full_name, const std::string& branch,
                          const std::string& path, std::string content, std::string message);
  void log_for_peer_check(const RecordedRequest& request) const;
  // The installation's permissions; null when its answer leaves them out.
  canonical::Json installation_permissions(int64_t installation_id) const;
  struct Installation {
    std::optional<std::string> account_login;  // nullopt with set: left out
    bool account_set = false;
    std::optional<canonical::Json> permissions;
    bool permissions_set = false;
  };

  std::string app_id_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::vector<FakeRepo> repos_;
  std::map<std::string, int64_t> installations_;  // repo full name -> installation id
  std::map<FileKey, File> files_;
  // Per repository and branch, oldest first.
  std::map<std::pair<std::string, std::string>, std::vector<Commit>> commits_;
  std::vector<std::pair<std::string, std::string>> user_tokens_;  // token, login
  struct OauthApp {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
  };
  std::optional<OauthApp> oauth_app_;
  std::map<std::string, std::pair<std::string, std::string>> oauth_codes_;  // -> token, login
  std::map<int64_t, Installation> installation_details_;
  std::map<std::string, std::vector<canonical::Json>> rulesets_;
  std::map<std::string, canonical::Json> events_;
  std::map<std::string, canonical::Json> trees_;
  std::map<std::string, std::map<std::string, std::string>> created_branches_;  // -> sha
  std::map<std::string, std::vector<FakePull>> pulls_;
  std::vector<FakeMergeability> mergeability_;
  size_t mergeability_reads_ = 0;
  bool peer_checked_ = true;
  mutable std::condition_variable arrived_;
  std::vector<IssuedToken> issued_;
  std::map<std::pair<std::string, std::string>, FakeAnswer> answers_;
  std::map<std::pair<std::string, std::string>, FakeAnswer> answers_after_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::function<bool(const RecordedRequest&)>> holds_;
  std::condition_variable released_;
  std::vector<RecordedRequest> requests_;
  int64_t next_id_ = 1;
};

// A configuration that points the GitHub client at `fake`, whose base serves both the REST API
// and the web endpoints; with `app` it carries the App id and the test key (PKCS#8 PEM text),
// else neither. Everything else keeps its default (no checks, no workflow writes, no hosted
// profile, no fallback token).
GithubConfig fake_github_config(const GithubFake& fake, bool app = true);

}  // namespace quor::github::testing
