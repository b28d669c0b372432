/*
 * Serves, on an ephemeral loopback port, an in-memory imitation of the GitHub REST endpoints the
 * tests use. Every request passes through handle(): it is recorded, optionally appended to a log
 * file, held while any hold predicate matches, delayed, then answered by a scripted answer or by
 * route(). route() reads and changes repos, installations, issued tokens, branches, files, commits
 * and pulls. All of this state sits behind mutex_, which tests share when they set state up or
 * inspect recorded requests and issued tokens. App requests must carry an RS256 JWT signed with a
 * process-wide RSA key made once. Installation tokens come from the access_tokens route and are
 * checked per repository and permission.
 */
#include "support/github_fake.h"

#include <fcntl.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "http/http_server.h"
#include "http/router.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::github::testing {
namespace {

using canonical::Json;
using http::Request;
using http::Response;

// The text must hold exactly one JSON value; anything after it makes the result empty.
std::optional<Json> parse(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  if (!value || !reader.finish()) return std::nullopt;
  return std::move(*value);
}

Response answer_json(int status, const Json& value) { return http::json_response(status, value); }

// One page of a list as GitHub pages it: query parameters per_page (default 30, at most 100)
// and page (from 1).
Json page_of(const std::vector<Json>& list, const std::map<std::string, std::string>& query) {
  const auto number = [&](const char* name, size_t fallback) -> size_t {
    const auto it = query.find(name);
    if (it == query.end()) return fallback;
    try {
      // Clamping before the cast turns zero or negative input into 1, so page-1 cannot wrap
      // around. Text that is not a number falls back to the default.
      return static_cast<size_t>(std::clamp(std::stoll(it->second), 1LL, 1000000LL));
    } catch (...) {
      return fallback;
    }
  };
  const size_t per_page = std::min<size_t>(number("per_page", 30), 100);
  const size_t first = (number("page", 1) - 1) * per_page;
  Json page = Json::array();
  for (size_t i = first; i < list.size() && i < first + per_page; ++i) page.push_back(list[i]);
  return page;
}

Response message(int status, std::string_view text) {
  return answer_json(status, Json{{"message", text}});
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // A memory BIO's data has no terminating NUL, so the length given by the BIO is used.
  return std::string(data, static_cast<size_t>(length));
}

TestAppKey make_key() {
  // Writes one 2048-bit RSA key in three PEM forms: the generic private key, the RSA-specific
  // private key from the "type-specific" encoder, and the public key read by verify_rs256.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("test RSA key generation failed");
  TestAppKey out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.private_pem = bio_text(bio);
  BIO_free(bio);

  bio = BIO_new(BIO_s_mem());
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                            "type-specific", nullptr);
  if (encoder == nullptr || OSSL_ENCODER_to_bio(encoder, bio) != 1) {
    throw std::runtime_error("PKCS#1 encoding of the test key failed");
  }
  OSSL_ENCODER_CTX_free(encoder);
  out.private_pkcs1_pem = bio_text(bio);
  BIO_free(bio);

  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  out.public_pem = bio_text(bio);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  return util::base64_decode(standard);
}

// The signature must be RS256 (RSA with SHA-256) over `signed_part` under the given public key; a
// key that does not parse, or any failed step, gives false.
bool verify_rs256(std::string_view signed_part, std::string_view signature,
                  const std::string& public_pem) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Clears OpenSSL's per-thread error queue so a failed check leaves no errors behind for later
  // calls.
  ERR_clear_error();
  return ok;
}

std::optional<int64_t> integer(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Both unsigned and signed JSON integers are accepted; a float, a string or a missing key gives
  // nothing.
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string_view> bearer(const Request& request) {
  const auto value = request.headers.get("Authorization");
  // The "Bearer " prefix must match exactly, case included; the token is what follows its 7
  // characters.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

uint32_t crc32(std::string_view data) {
  // The table is built once, on first use; the gzip trailer below needs this checksum.
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Writes the lowest byte first: 0x0102 with bytes=2 appends 0x02, then 0x01.
void append_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A gzip member (RFC 1952) holding `data` in stored deflate blocks: valid gzip without a
// compression library.
std::string gzip_stored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  // do-while, so empty data still gets one final block of length 0. Each block holds a final flag
  // byte, the length and its complement (two bytes each, little-endian) and the raw bytes; 70000
  // bytes make blocks of 65535 and 4465.
  do {
    const size_t length = std::min<size_t>(65535, data.size() - pos);
    const bool last = pos + length == data.size();
    out += static_cast<char>(last ? 1 : 0);
    append_le(out, static_cast<uint32_t>(length), 2);
    append_le(out, static_cast<uint32_t>(~length & 0xFFFF), 2);
    out.append(data.substr(pos, length));
    pos += length;
  } while (pos < data.size());
  // The trailer holds the checksum of the uncompressed data, then its size.
  append_le(out, crc32(data), 4);
  append_le(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  // One leading slash is dropped and empty segments are kept: "/repos/a/b/" gives "repos", "a",
  // "b" and "", and "/" gives one empty segment. Each segment is decoded after splitting, so an
  // encoded slash stays inside its segment.
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(http::percent_decode(path.substr(start, end - start), false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Base64 text in lines of 60 characters, each ended by "\n", as GitHub answers a file's content.
std::string wrap_lines(std::string_view text) {
  std::string out;
  // The last line may be shorter than 60 characters; empty text gives empty output.
  for (size_t at = 0; at < text.size(); at += 60) {
    out.append(text.substr(at, 60));
    out.push_back('\n');
  }
  return out;
}

// Joins parts[from] onward with "/", putting back the slashes of branch names and file paths split
// by decoded_segments; a `from` past the end gives "".
std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool level_covers(std::string_view granted, std::string_view needed) {
  // "write" covers every level; any other grant covers only itself, so "read" does not cover
  // "write".
  return granted == "write" || granted == needed;
}

}  // namespace

const TestAppKey& test_app_key() {
  // Made on first call and shared by check_jwt and fake_github_config, so a client set up from the
  // config signs with the key the fake checks.
  static const TestAppKey key = make_key();
  return key;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // Header names compare without regard to ASCII case; the first match wins.
    if (http::equals_ignoring_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

// A body that is not JSON gives a null value.
Json RecordedRequest::json_body() const { return parse(body).value_or(Json()); }

FakeAnswer FakeAnswer::json(int status, const Json& value) {
  return {status, {{"Content-Type", "application/json"}}, canonical::to_compact_json(value)};
}

FakeAnswer FakeAnswer::status_only(int status) {
  // 204 and 304 get no body and no headers; any other status gets a JSON message.
  if (status == 204 || status == 304) return {status, {}, {}};
  return json(status, Json{{"message", "fake message " + std::to_string(status)}});
}

FakeAnswer FakeAnswer::redirect(int status, std::string location) {
  return {status, {{"Location", std::move(location)}}, {}};
}

FakeAnswer FakeAnswer::non_json() {
  return {200, {{"Content-Type", "text/html"}}, "<html>not json</html>"};
}

FakeAnswer FakeAnswer::gzip_json(const Json& value) {
  return {200,
          {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
          gzip_stored(canonical::to_compact_json(value))};
}

GithubFake::GithubFake(std::string app_id, size_t workers) : app_id_(std::move(app_id)) {
  http::Router router;
  // The middleware sends every request to handle() and never calls the router's handler, so no
  // routes are registered.
  router.set_middleware([this](Request& request, const http::Handler&) { return handle(request); });
  http::HttpServer::Options options;
  options.io_threads = 1;
  options.worker_threads = workers;
  // Port "0" lets the kernel choose a port, which is read back into port_.
  auto server = http::HttpServer::bind("127.0.0.1", "0", std::move(router), options);
  // A failed bind throws, and the fake is never half built.
  if (!server) throw std::runtime_error("GitHub fake: " + server.error());
  server_ = std::move(*server);
  port_ = server_->port();
  // The server runs on its own thread until the destructor stops it.
  thread_ = std::thread([this] { server_->run(); });
}

GithubFake::~GithubFake() {
  // Held requests are released first; otherwise worker threads would wait on released_ forever
  // while stop() and join() wait for them.
  release();
  server_->stop();
  thread_.join();
  // Waits for handlers still running, which use the members below.
  server_.reset();
}

std::string GithubFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void GithubFake::add_repo(FakeRepo repo) {
  std::lock_guard lock(mutex_);
  repos_.push_back(std::move(repo));
}

void GithubFake::add_repo(std::string_view full_name) {
  FakeRepo repo;
  repo.full_name = std::string(full_name);
  add_repo(std::move(repo));
}

void GithubFake::install(std::string_view full_name, int64_t installation_id) {
  std::lock_guard lock(mutex_);
  installations_[std::string(full_name)] = installation_id;
}

std::string GithubFake::file_sha(std::string_view content) {
  // The first 40 hex characters of the content's SHA-256. Equal content gives an equal sha on any
  // path or branch, so the sha from a GET can be sent back with a PUT.
  return util::hex_lower(util::digest_bytes(util::sha256(content))).substr(0, 40);
}

void GithubFake::put_file(std::string_view full_name, std::string_view branch,
                          std::string_view path, std::string_view content,
                          std::string_view message) {
  std::lock_guard lock(mutex_);
  // The caller holds mutex_ for commit_file. An empty message becomes "Update <path>".
  commit_file(std::string(full_name), std::string(branch), std::string(path), std::string(content),
              message.empty() ? "Update " + std::string(path) : std::string(message));
}

// Needs mutex_ held. It replaces the file and appends a commit to the branch's history. Commit ids
// share next_id_ with pulls, check runs and tokens, so every id is unique within the fake.
std::string GithubFake::commit_file(const std::string& full_name, const std::string& branch,
                                    const std::string& path, std::string content,
                                    std::string message) {
  std::string sha = file_sha(content);
  files_[{full_name, branch, path}] = File{std::move(content), sha};
  const std::string commit = "c0ffee" + std::to_string(next_id_++);
  commits_[{full_name, branch}].push_back(Commit{commit, std::move(message), path});
  return commit;
}

std::vector<std::string> GithubFake::commit_messages(std::string_view full_name,
                                                     std::string_view branch,
                                                     std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  const auto it = commits_.find({std::string(full_name), std::string(branch)});
  if (it == commits_.end()) return messages;
  // Walks from the newest commit back, so the result lists messages newest first.
  for (auto commit = it->second.rbegin(); commit != it->second.rend(); ++commit) {
    if (commit->path == path) messages.push_back(commit->message);
  }
  return messages;
}

std::optional<std::string> GithubFake::file(std::string_view full_name, std::string_view branch,
                                            std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find({std::string(full_name), std::string(branch), std::string(path)});
  if (it == files_.end()) return std::nullopt;
  return it->second.content;
}

void GithubFake::add_user_token(std::string token, std::string login) {
  std::lock_guard lock(mutex_);
  user_tokens_.emplace_back(std::move(token), std::move(login));
}

void GithubFake::set_oauth_app(std::string client_id, std::string client_secret,
                               std::string redirect_uri) {
  std::lock_guard lock(mutex_);
  oauth_app_ = OauthApp{std::move(client_id), std::move(client_secret), std::move(redirect_uri)};
}

void GithubFake::add_oauth_code(std::string code, std::string token, std::string login) {
  std::lock_guard lock(mutex_);
  oauth_codes_[std::move(code)] = {std::move(token), std::move(login)};
}

Json GithubFake::default_permissions() {
  return Json{{"administration", "read"}, {"checks", "write"},        {"contents", "write"},
              {"metadata", "read"},       {"pull_requests", "write"}, {"workflows", "write"}};
}

void GithubFake::set_installation(int64_t installation_id, std::optional<std::string> account_login,
                                  std::optional<Json> permissions) {
  std::lock_guard lock(mutex_);
  // The *_set flags tell "never set", which gets the defaults (owner as account, default
  // permissions), apart from "set to nothing", which leaves that field out of the installation
  // answer.
  Installation& details = installation_details_[installation_id];
  details.account_login = std::move(account_login);
  details.account_set = true;
  details.permissions = std::move(permissions);
  details.permissions_set = true;
}

void GithubFake::add_ruleset(std::string_view full_name, Json ruleset) {
  std::lock_guard lock(mutex_);
  rulesets_[std::string(full_name)].push_back(std::move(ruleset));
}

void GithubFake::set_events(std::string_view full_name, Json answer) {
  std::lock_guard lock(mutex_);
  events_[std::string(full_name)] = std::move(answer);
}

void GithubFake::set_tree(std::string_view full_name, Json answer) {
  std::lock_guard lock(mutex_);
  trees_[std::string(full_name)] = std::move(answer);
}

void GithubFake::set_mergeability(std::vector<FakeMergeability> answers) {
  std::lock_guard lock(mutex_);
  mergeability_ = std::move(answers);
  // The read count restarts, so the new verdicts are handed out from the first one.
  mergeability_reads_ = 0;
}

std::vector<std::string> GithubFake::created_branches(std::string_view full_name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  const auto it = created_branches_.find(std::string(full_name));
  if (it == created_branches_.end()) return out;
  for (const auto& [branch, sha] : it->second) out.push_back(branch);
  return out;
}

void GithubFake::add_pull(std::string_view full_name, FakePull pull) {
  std::lock_guard lock(mutex_);
  // The fake numbers the pull itself, replacing any number the caller gave.
  pull.number = next_id_++;
  pulls_[std::string(full_name)].push_back(std::move(pull));
}

std::vector<FakePull> GithubFake::pulls(std::string_view full_name) const {
  std::lock_guard lock(mutex_);
  const auto it = pulls_.find(std::string(full_name));
  return it == pulls_.end() ? std::vector<FakePull>() : it->second;
}

void GithubFake::set_peer_checked(bool checked) {
  std::lock_guard lock(mutex_);
  peer_checked_ = checked;
}

bool GithubFake::wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Matches against every recorded request, including those that came before the call unless
  // clear_requests() ran; false when the timeout passes first.
  return arrived_.wait_for(lock, timeout,
                           [&] { return std::any_of(requests_.begin(), requests_.end(), match); });
}

bool GithubFake::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void GithubFake::set_answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[{std::move(method), std::move(path)}] = std::move(answer);
}

void GithubFake::set_answer_after(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_after_[{std::move(method), std::move(path)}] = std::move(answer);
}

void GithubFake::clear_answers() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  answers_after_.clear();
}

void GithubFake::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// A request that matches any predicate waits in handle() until release() clears all of them.
void GithubFake::hold(std::function<bool(const RecordedRequest&)> match) {
  std::lock_guard lock(mutex_);
  holds_.push_back(std::move(match));
}

void GithubFake::hold(std::string method, std::string path) {
  hold([method = std::move(method), path = std::move(path)](const RecordedRequest& request) {
    return request.method == method && request.path == path;
  });
}

void GithubFake::hold_all() {
  hold([](const RecordedRequest&) { return true; });
}

void GithubFake::release() {
  {
    std::lock_guard lock(mutex_);
    holds_.clear();
  }
  // Notifies after the lock is dropped, so woken handlers can take it at once.
  released_.notify_all();
}

std::vector<RecordedRequest> GithubFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<IssuedToken> GithubFake::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void GithubFake::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

const FakeRepo* GithubFake::find_repo(const std::string& full_name) const {
  for (const FakeRepo& repo : repos_) {
    if (repo.full_name == full_name) return &repo;
  }
  return nullptr;
}

// Runs with mutex_ held; with the variable unset or empty it does nothing.
void GithubFake::log_for_peer_check(const RecordedRequest& request) const {
  const char* path = std::getenv("QUOR_GITHUB_FAKE_REQUEST_LOG");
  if (path == nullptr || *path == '\0') return;
  Json line{{"method", request.method},
            {"path", request.path},
            {"query", request.query},
            {"body", request.body}};
  const std::string text = canonical::to_compact_json(line) + "\n";
  // One append per line: lines of concurrent test processes never interleave.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("GitHub fake: cannot open the request log");
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("GitHub fake: short write to the request log");
  }
}

// Records the request first, then wakes those who wait for it, then waits out the holds. The delay
// is copied under the same first lock, so a set_delay() made while a request waits has no effect
// on that request.
Response GithubFake::handle(Request& request) {
  std::chrono::milliseconds delay{0};
  RecordedRequest recorded{request.method, request.path, request.query, request.headers.fields(),
                           request.body};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // Requests to the OAuth token endpoint under /login/ stay out of the peer-check log.
    if (peer_checked_ && !request.path.starts_with("/login/")) {
      log_for_peer_check(requests_.back());
    }
    delay = delay_;
  }
  arrived_.notify_all();
  std::unique_lock lock(mutex_);
  // The predicates are checked again on every notify, so a hold added after the request came in
  // still holds it.
  released_.wait(lock, [&] {
    return std::none_of(holds_.begin(), holds_.end(),
                        [&](const auto& held) { return held(recorded); });
  });
  if (delay.count() > 0) {
    // The lock is released while sleeping, so other requests and test calls can proceed during the
    // delay.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  const auto scripted_answer = [](const FakeAnswer& answer) {
    Response response;
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.headers.add(name, value);
    response.body = answer.body;
    return response;
  };
  // Answers are found by method and raw path, without the query. An entry in answers_ replaces
  // route() entirely, so no state changes.
  const auto scripted = answers_.find({request.method, request.path});
  if (scripted != answers_.end()) return scripted_answer(scripted->second);
  // route() runs with mutex_ held, which guards every member it reads or changes.
  Response answer = route(request, decoded_segments(request.path));
  // An entry in answers_after_ lets route() change state first and then replaces its answer.
  const auto after = answers_after_.find({request.method, request.path});
  if (after != answers_after_.end()) return scripted_answer(after->second);
  return answer;
}

std::optional<Response> GithubFake::check_jwt(const Request& request) const {
  const auto token = bearer(request);
  if (!token) return message(401, "missing App token");
  const size_t first = token->find('.');
  // Without a first dot, second stays npos, and the token is refused as malformed.
  const size_t second = first == std::string_view::npos ? first : token->find('.', first + 1);
  if (second == std::string_view::npos) return message(401, "malformed App token");
  // For "h.c.s", first=1 and second=3. The signed part is "h.c", covering both encoded parts
  // exactly as sent.
  const auto header_text = base64url_decode(token->substr(0, first));
  const auto claims_text = base64url_decode(token->substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token->substr(second + 1));
  if (!header_text || !claims_text || !signature) return message(401, "bad App token encoding");
  const auto header = parse(*header_text);
  const auto claims = parse(*claims_text);
  if (!header || text(*header, "alg") != "RS256" || text(*header, "typ") != "JWT") {
    return message(401, "App token header is not RS256 JWT");
  }
  // The header is checked before the signature, and the claims only after it.
  if (!verify_rs256(token->substr(0, second), *signature, test_app_key().public_pem)) {
    return message(401, "App token signature does not verify");
  }
  if (!claims || text(*claims, "iss") != app_id_) return message(401, "App token issuer");
  const auto iat = integer(*claims, "iat");
  const auto exp = integer(*claims, "exp");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The lifetime must be exactly 600 seconds. iat must lie 50 to 75 seconds in the past: at
  // now=1000, iat from 925 to 950 passes.
  if (!iat || !exp || *exp - *iat != 600) return message(401, "App token lifetime");
  if (*iat > now - 50 || *iat < now - 75) return message(401, "App token issued-at");
  return std::nullopt;
}

// Returns nothing when the token may act; otherwise the refusal to send back.
std::optional<Response> GithubFake::check_token(const Request& request,
                                                const std::string& full_name,
                                                std::string_view permission,
                                                std::string_view level) const {
  const auto token = bearer(request);
  if (!token) return message(401, "Requires authentication");
  // A user token passes on any repository and any permission.
  for (const auto& [user, login] : user_tokens_) {
    if (user == *token) return std::nullopt;
  }
  for (const IssuedToken& issued : issued_) {
    if (issued.token != *token) continue;
    const auto installed = installations_.find(full_name);
    // An installation token needs the repository installed under its own installation id.
    if (installed == installations_.end() || installed->second != issued.installation_id) {
      return message(403, "Resource not accessible by integration");
    }
    if (issued.repositories) {
      // A token's repository list holds names without their owner, so only the part after the
      // slash is compared.
      const std::string name = full_name.substr(full_name.find('/') + 1);
      if (std::find(issued.repositories->begin(), issued.repositories->end(), name) ==
          issued.repositories->end()) {
        return message(403, "Resource not accessible by integration");
      }
    }
    // An empty permission means any token with access to the repository passes.
    if (permission.empty()) return std::nullopt;  // metadata: any permission will do
    const auto granted = text(issued.permissions, permission);
    if (!granted || !level_covers(*granted, level)) {
      return message(403, "Resource not accessible by integration");
    }
    return std::nullopt;
  }
  return message(401, "Bad credentials");
}

Json GithubFake::installation_permissions(int64_t installation_id) const {
  const auto details = installation_details_.find(installation_id);
  // Never set gives default_permissions(); set to nothing gives a null value, which the
  // access_tokens route treats as no limit and the installation answer leaves out.
  if (details == installation_details_.end() || !details->second.permissions_set) {
    return default_permissions();
  }
  return details->second.permissions.value_or(Json());
}

std::optional<std::string> GithubFake::branch_head(const FakeRepo& repo,
                                                   const std::string& branch) const {
  // The default branch ("main" unless the repo sets one) resolves to head_sha; other branches
  // resolve only after a POST to git/refs created them.
  if (branch == repo.default_branch.value_or("main")) return repo.head_sha;
  const auto created = created_branches_.find(repo.full_name);
  if (created == created_branches_.end()) return std::nullopt;
  const auto it = created->second.find(branch);
  if (it == created->second.end()) return std::nullopt;
  return it->second;
}

Response GithubFake::route(const Request& request, const std::vector<std::string>& seg) {
  const std::string& method = request.method;
  // "*" matches any one segment, and the segment count must match exactly: "app", "installations",
  // "42", "access_tokens" matches the access-token pattern.
  const auto is = [&](std::initializer_list<std::string_view> fixed) {
    if (seg.size() != fixed.size()) return false;
    size_t i = 0;
    for (const std::string_view part : fixed) {
      if (part != "*" && seg[i] != part) return false;
      ++i;
    }
    return true;
  };

  // --- the web host's OAuth token endpoint ---
  if (method == "POST" && is({"login", "oauth", "access_token"})) {
    return exchange_oauth_code(request);
  }

  // --- App-token routes ---
  if (method == "GET" && is({"app", "installations"})) {
    if (auto refused = check_jwt(request)) return *refused;
    Json list = Json::array();
    // One entry per installation id, however many repos share it; the account is the owner of the
    // first such repo in the order repos were added.
    std::vector<int64_t> seen;
    for (const FakeRepo& repo : repos_) {
      const auto it = installations_.find(repo.full_name);
      if (it == installations_.end() ||
          std::find(seen.begin(), seen.end(), it->second) != seen.end()) {
        continue;
      }
      seen.push_back(it->second);
      list.push_back(
          Json{{"id", it->second},
               {"account", {{"login", repo.full_name.substr(0, repo.full_name.find('/'))}}}});
    }
    return answer_json(200, list);
  }
  if (method == "POST" && is({"app", "installations", "*", "access_tokens"})) {
    if (auto refused = check_jwt(request)) return *refused;
    int64_t id = 0;
    try {
      id = std::stoll(seg[2]);
    } catch (...) {
      return message(404, "Not Found");
    }
    bool known = false;
    // The id must belong to at least one installed repository; otherwise the answer is 404.
    for (const auto& [name, installation] : installations_) known |= installation == id;
    if (!known) return message(404, "Not Found");
    const auto body = parse(request.body);
    if (!body || !body->is_object() || !body->contains("permissions") ||
        !(*body)["permissions"].is_object()) {
      return message(422, "permissions required");
    }
    // An installation whose answer leaves its permissions out limits nothing here.
    const Json granted = installation_permissions(id);
    for (const auto& [name, level] : (*body)["permissions"].items()) {
      // A grant that is not an object (null) limits nothing. Otherwise each requested permission
      // must be a string that the grant covers: granted contents "read" with "write" requested
      // gives 422.
      if (!granted.is_object()) break;
      const auto has = text(granted, name);
      if (!level.is_string() || !has || !level_covers(*has, level.get<std::string>())) {
        return message(422, "The permissions requested are not granted to this installation.");
      }
    }
    // The token keeps the permissions that were requested, which check_token later tests against.
    IssuedToken issued{"ghs_fake_" + std::to_string(next_id_++), id, (*body)["permissions"], {}};
    if (body->contains("repositories")) {
      issued.repositories.emplace();
      for (const Json& name : (*body)["repositories"]) {
        if (!name.is_string()) return message(422, "repositories must be names");
        // Each listed name must belong to a repository of this installation, and one unknown name
        // refuses the whole request.
        const std::string owner_of = [&] {
          for (const auto& [full, installation] : installations_) {
            if (installation == id && full.substr(full.find('/') + 1) == name.get<std::string>()) {
              return full;
            }
          }
          return std::string();
        }();
        if (owner_of.empty()) return message(422, "repository not in installation");
        issued.repositories->push_back(name.get<std::string>());
      }
    }
    issued_.push_back(issued);
    return answer_json(201, Json{{"token", issued.token},
                                 {"expires_at", "2030-01-01T00:00:00Z"},
                                 {"permissions", issued.permissions}});
  }
  if (method == "GET" && is({"repos", "*", "*", "installation"})) {
    if (auto refused = check_jwt(request)) return *refused;
    const auto it = installations_.find(seg[1] + "/" + seg[2]);
    if (it == installations_.end()) return message(404, "Not Found");
    Json answer{{"id", it->second}, {"app_id", app_id_}};
    const auto details = installation_details_.find(it->second);
    const bool account_set = details != installation_details_.end() && details->second.account_set;
    // There are three account cases: never set gives the owner from the path; set with a login
    // gives that login; set to nothing leaves "account" out.
    if (!account_set) {
      answer["account"] = Json{{"login", seg[1]}};
    } else if (details->second.account_login) {
      answer["account"] = Json{{"login", *details->second.account_login}};
    }
    const Json permissions = installation_permissions(it->second);
    if (!permissions.is_null()) answer["permissions"] = permissions;
    return answer_json(200, answer);
  }

  // --- installation-token and user-token routes ---
  if (method == "GET" && is({"installation", "repositories"})) {
    // Only installation tokens are accepted; the answer lists every repository installed under the
    // token's installation.
    const auto token = bearer(request);
    for (const IssuedToken& issued : issued_) {
      if (!token || issued.token != *token) continue;
      Json repos = Json::array();
      for (const FakeRepo& repo : repos_) {
        const auto it = installations_.find(repo.full_name);
        if (it == installations_.end() || it->second != issued.installation_id) continue;
        Json entry{{"full_name", repo.full_name},
                   {"private", repo.is_private},
                   {"html_url", base_url() + "/" + repo.full_name}};
        if (repo.pushed_at) entry["pushed_at"] = *repo.pushed_at;
        repos.push_back(std::move(entry));
      }
      return answer_json(200, Json{{"total_count", repos.size()}, {"repositories", repos}});
    }
    return message(401, "Bad credentials");
  }
  // --- user-token routes ---
  if (method == "GET" && (is({"user"}) || is({"user", "repos"}))) {
    const auto token = bearer(request);
    const auto user =
        std::find_if(user_tokens_.begin(), user_tokens_.end(),
                     [&](const auto& entry) { return token && entry.first == *token; });
    if (user == user_tokens_.end()) {
      const bool installation = std::any_of(issued_.begin(), issued_.end(), [&](const auto& t) {
        return token && t.token == *token;
      });
      return installation ? message(403, "Resource not accessible by integration")
                          : message(401, "Bad credentials");
    }
    if (seg.size() == 1) return answer_json(200, Json{{"login", user->second}, {"id", 1}});
    Json repos = Json::array();
    for (const FakeRepo& repo : repos_) {
      Json entry{{"full_name", repo.full_name},
                 {"private", repo.is_private},
                 {"html_url", base_url() + "/" + repo.full_name}};
      if (repo.pushed_at) entry["pushed_at"] = *repo.pushed_at;
      repos.push_back(std::move(entry));
    }
    return answer_json(200, repos);
  }

  // The routes below serve /repos/{owner}/{name} of an added repo. An unknown repo gets 404 before
  // any token check.
  if (seg.size() < 3 || seg[0] != "repos") return message(404, "Not Found");
  const std::string full_name = seg[1] + "/" + seg[2];
  const FakeRepo* repo = find_repo(full_name);
  if (repo == nullptr) return message(404, "Not Found");

  if (method == "GET" && seg.size() == 3) {
    if (auto refused = check_token(request, full_name, "", "")) return *refused;
    Json answer{{"full_name", repo->full_name},
                {"private", repo->is_private},
                {"html_url", base_url() + "/" + repo->full_name}};
    if (repo->default_branch) answer["default_branch"] = *repo->default_branch;
    return answer_json(200, answer);
  }
  if (method == "GET" && seg.size() >= 7 && seg[3] == "git" && seg[4] == "ref" &&
      seg[5] == "heads") {
    if (auto refused = check_token(request, full_name, "contents", "read")) return *refused;
    // Branch names may hold slashes: .../git/ref/heads/feature/x resolves branch "feature/x".
    const std::string branch = join(seg, 6);
    const auto head = branch_head(*repo, branch);
    if (!head) return message(404, "Not Found");
    return answer_json(200, Json{{"ref", "refs/heads/" + branch},
                                 {"object", {{"sha", *head}, {"type", "commit"}}}});
  }
  if (method == "POST" && seg.size() == 5 && seg[3] == "git" && seg[4] == "refs") {
    if (auto refused = check_token(request, full_name, "contents", "write")) return *refused;
    const auto body = parse(request.body);
    const auto ref = body ? text(*body, "ref") : std::nullopt;
    const auto sha = body ? text(*body, "sha") : std::nullopt;
    if (!ref || !sha || !ref->starts_with("refs/heads/"))
      return message(422, "ref and sha required");
    // Strips the 11 characters of "refs/heads/". A name that already resolves, the default branch
    // included, gets 422.
    const std::string branch = ref->substr(11);
    if (branch_head(*repo, branch)) return message(422, "Reference already exists");
    created_branches_[full_name][branch] = *sha;
    return answer_json(201, Json{{"ref", *ref}, {"object", {{"sha", *sha}, {"type", "commit"}}}});
  }
  if (method == "DELETE" && seg.size() >= 7 && seg[3] == "git" && seg[4] == "refs" &&
      seg[5] == "heads") {
    if (auto refused = check_token(request, full_name, "contents", "write")) return *refused;
    auto& branches = created_branches_[full_name];
    // Only branches created through this route can be deleted; the default branch is never in that
    // map, so deleting it gives 422.
    if (branches.erase(join(seg, 6)) == 0) return message(422, "Reference does not exist");
    Response gone;
    gone.status = 204;
    return gone;
  }
  if (method == "GET" && seg.size() >= 6 && seg[3] == "git" && seg[4] == "trees") {
    if (auto refused = check_token(request, full_name, "contents", "read")) return *refused;
    const auto tree = trees_.find(full_name);
    // The stored tree is the same for every branch; the branch named in the path only has to
    // exist.
    if (!branch_head(*repo, join(seg, 5)) || tree == trees_.end()) {
      return message(404, "Not Found");
    }
    return answer_json(200, tree->second);
  }
  if (method == "GET" && seg.size() == 4 && seg[3] == "events") {
    if (auto refused = check_token(request, full_name, "", "")) return *refused;
    const auto events = events_.find(full_name);
    return answer_json(200, events == events_.end() ? Json::array() : events->second);
  }
  if (method == "GET" && seg.size() == 4 && seg[3] == "rulesets") {
    if (auto refused = check_token(request, full_name, "administration", "read")) {
      return *refused;
    }
    Json list = Json::array();
    // The list leaves out each ruleset's "rules"; the single-ruleset route below returns the
    // ruleset whole.
    for (const Json& ruleset : rulesets_[full_name]) {
      Json summary = ruleset;
      summary.erase("rules");
      list.push_back(std::move(summary));
    }
    return answer_json(200, list);
  }
  if (method == "GET" && seg.size() == 5 && seg[3] == "rulesets") {
    if (auto refused = check_token(request, full_name, "administration", "read")) {
      return *refused;
    }
    for (const Json& ruleset : rulesets_[full_name]) {
      // The ruleset id is compared as decimal text with the path segment.
      if (integer(ruleset, "id") && std::to_string(*integer(ruleset, "id")) == seg[4]) {
        return answer_json(200, ruleset);
      }
    }
    return message(404, "Not Found");
  }
  if (method == "POST" && seg.size() == 4 && seg[3] == "check-runs") {
    if (auto refused = check_token(request, full_name, "checks", "write")) return *refused;
    const auto body = parse(request.body);
    if (!body || !text(*body, "name") || !text(*body, "head_sha")) {
      return message(422, "name and head_sha required");
    }
    const int64_t id = next_id_++;
    // The answer echoes the request body, with a fresh id and a link added.
    Json answer = *body;
    answer["id"] = id;
    answer["html_url"] = base_url() + "/" + full_name + "/runs/" + std::to_string(id);
    return answer_json(201, answer);
  }
  if (seg.size() >= 5 && seg[3] == "contents") {
    const std::string path = join(seg, 4);
    if (method == "GET") {
      if (auto refused = check_token(request, full_name, "contents", "read")) return *refused;
      const auto query = http::read_query_map(request.query);
      const auto ref = query.find("ref");
      // The branch is read from ?ref=, and "main" is used when it is absent.
      const std::string branch = ref != query.end() ? ref->second : "main";
      const auto it = files_.find({full_name, branch, path});
      if (it == files_.end()) return message(404, "Not Found");
      return answer_json(
          200, Json{{"type", "file"},
                    {"path", path},
                    {"sha", it->second.sha},
                    {"encoding", "base64"},
                    {"content", wrap_lines(util::base64_encode(it->second.content))},
                    {"html_url", base_url() + "/" + full_name + "/blob/" + branch + "/" + path}});
    }
    if (method == "PUT") {
      if (auto refused = check_token(request, full_name, "contents", "write")) return *refused;
      // A file under .github/workflows/ needs workflows:write on top of contents:write.
      if (path.starts_with(".github/workflows/")) {
        if (auto refused = check_token(request, full_name, "workflows", "write")) return *refused;
      }
      const auto body = parse(request.body);
      const auto content = body ? text(*body, "content") : std::nullopt;
      // The content must be valid base64, and a message is required.
      const auto decoded = content ? util::base64_decode(*content) : std::nullopt;
      if (!decoded || !text(*body, "message")) return message(422, "message and content required");
      const std::string branch = text(*body, "branch").value_or("main");
      const FileKey key{full_name, branch, path};
      const auto existing = files_.find(key);
      const auto sha = text(*body, "sha");
      // Changing an existing file needs its current sha; a missing sha counts as a mismatch and
      // gives 409. A new file accepts any sha.
      if (existing != files_.end() && sha != existing->second.sha) {
        return message(409, "sha does not match");
      }
      const bool created = existing == files_.end();
      const std::string message_text = *text(*body, "message");
      const std::string commit = commit_file(full_name, branch, path, *decoded, message_text);
      return answer_json(
          created ? 201 : 200,
          Json{{"content",
                {{"path", path},
                 {"sha", file_sha(*decoded)},
                 {"html_url", base_url() + "/" + full_name + "/blob/" + branch + "/" + path}}},
               {"commit", {{"sha", commit}, {"message", message_text}}}});
    }
  }
  if (method == "GET" && seg.size() == 4 && seg[3] == "commits") {
    if (auto refused = check_token(request, full_name, "contents", "read")) return *refused;
    // GitHub's filters: sha (a branch; default the default branch) and path; newest first. As
    // a PUT writes to any branch here, every branch exists, and one without commits lists none.
    const auto query = http::read_query_map(request.query);
    const auto sha = query.find("sha");
    // The sha parameter names a branch here, not a commit.
    const std::string branch =
        sha != query.end() ? sha->second : repo->default_branch.value_or("main");
    const auto path = query.find("path");
    const auto commits = commits_.find({full_name, branch});
    std::vector<Json> list;
    if (commits != commits_.end()) {
      for (auto commit = commits->second.rbegin(); commit != commits->second.rend(); ++commit) {
        if (path != query.end() && path->second != commit->path) continue;
        list.push_back(Json{{"sha", commit->sha},
                            {"commit", {{"message", commit->message}}},
                            {"html_url", base_url() + "/" + full_name + "/commit/" + commit->sha}});
      }
    }
    return answer_json(200, page_of(list, query));
  }
  if (method == "POST" && seg.size() == 4 && seg[3] == "pulls") {
    if (auto refused = check_token(request, full_name, "pull_requests", "write")) return *refused;
    const auto body = parse(request.body);
    if (!body || !text(*body, "head") || !text(*body, "base") || !text(*body, "title")) {
      return message(422, "head, base and title required");
    }
    const std::string owner = full_name.substr(0, full_name.find('/'));
    const std::string head = *text(*body, "head");
    // A head without an owner is given the repo's owner, so "feature" and "owner:feature" count as
    // the same head when looking for an open duplicate.
    const std::string qualified_head =
        head.find(':') == std::string::npos ? owner + ":" + head : head;
    for (const FakePull& pull : pulls_[full_name]) {
      const std::string pull_head =
          pull.head.find(':') == std::string::npos ? owner + ":" + pull.head : pull.head;
      if (pull.state == "open" && pull_head == qualified_head &&
          pull.base == *text(*body, "base")) {
        return answer_json(
            422,
            Json{{"message", "Validation Failed"},
                 {"errors", Json::array({Json{{"resource", "PullRequest"},
                                              {"code", "custom"},
                                              {"message", "A pull request already exists for " +
                                                              qualified_head + "."}}})}});
      }
    }
    const int64_t number = next_id_++;
    // The pull is stored with its head exactly as sent.
    pulls_[full_name].push_back(FakePull{number, *text(*body, "head"), *text(*body, "base"), "open",
                                         text(*body, "body").value_or("")});
    return answer_json(
        201, Json{{"number", number},
                  {"state", "open"},
                  {"html_url", base_url() + "/" + full_name + "/pull/" + std::to_string(number)}});
  }
  if (method == "GET" && seg.size() == 4 && seg[3] == "pulls") {
    if (auto refused = check_token(request, full_name, "pull_requests", "read")) return *refused;
    // GitHub's filters: head as "owner:branch", base, and state (open, closed or all).
    const auto query = http::read_query_map(request.query);
    const auto filter = [&](const char* name) -> std::optional<std::string> {
      const auto it = query.find(name);
      if (it == query.end()) return std::nullopt;
      return it->second;
    };
    const std::string state = filter("state").value_or("open");
    const std::string owner = full_name.substr(0, full_name.find('/'));
    std::vector<Json> list;
    // Newest first, as GitHub sorts by creation by default.
    const auto& pulls = pulls_[full_name];
    for (auto it = pulls.rbegin(); it != pulls.rend(); ++it) {
      const FakePull& pull = *it;
      const std::string head =
          pull.head.find(':') == std::string::npos ? owner + ":" + pull.head : pull.head;
      // The head filter is compared with the owner-qualified head, so the query must say
      // "owner:branch".
      if (filter("head") && *filter("head") != head) continue;
      if (filter("base") && *filter("base") != pull.base) continue;
      // The state is "open" unless given; "all" turns the state filter off.
      if (state != "all" && state != pull.state) continue;
      list.push_back(Json{
          {"number", pull.number},
          {"state", pull.state},
          {"body", pull.body},
          {"head", {{"ref", pull.head}}},
          {"base", {{"ref", pull.base}}},
          {"html_url", base_url() + "/" + full_name + "/pull/" + std::to_string(pull.number)}});
    }
    return answer_json(200, page_of(list, query));
  }
  if ((method == "GET" || method == "PATCH") && seg.size() == 5 && seg[3] == "pulls") {
    // Reading needs read and PATCH needs write; a PATCH changes only the state.
    const std::string_view level = method == "GET" ? "read" : "write";
    if (auto refused = check_token(request, full_name, "pull_requests", level)) return *refused;
    auto& list = pulls_[full_name];
    const auto pull = std::find_if(list.begin(), list.end(), [&](const FakePull& p) {
      return std::to_string(p.number) == seg[4];
    });
    if (pull == list.end()) return message(404, "Not Found");
    if (method == "PATCH") {
      const auto body = parse(request.body);
      const auto state = body ? text(*body, "state") : std::nullopt;
      if (!state || (*state != "open" && *state != "closed")) return message(422, "bad state");
      pull->state = *state;
    }
    Json answer{{"number", pull->number},
                {"state", pull->state},
                {"head", {{"ref", pull->head}}},
                {"base", {{"ref", pull->base}}},
                {"html_url", base_url() + "/" + full_name + "/pull/" + seg[4]},
                {"mergeable", nullptr},
                {"mergeable_state", "unknown"}};
    // Only GETs use the verdicts, one per read, and the last one repeats once they run out: with 3
    // verdicts, 5 reads get verdicts 0, 1, 2, 2, 2. A verdict without a state leaves
    // "mergeable_state" out; one without mergeable keeps null.
    if (method == "GET" && !mergeability_.empty()) {
      const FakeMergeability& verdict =
          mergeability_[std::min(mergeability_reads_++, mergeability_.size() - 1)];
      answer.erase("mergeable_state");
      if (verdict.state) answer["mergeable_state"] = *verdict.state;
      if (verdict.mergeable) answer["mergeable"] = *verdict.mergeable;
    }
    return answer_json(200, answer);
  }
  return message(404, "Not Found");
}

Response GithubFake::exchange_oauth_code(const Request& request) {
  // Refusals come back with status 200 and an error field in the body rather than an HTTP error
  // status.
  const auto oauth_error = [](std::string_view error, std::string_view description) {
    return answer_json(200, Json{{"error", error},
                                 {"error_description", description},
                                 {"error_uri", "https://docs.github.com/apps"}});
  };
  const auto type = request.headers.get("Content-Type");
  if (!type || !type->starts_with("application/x-www-form-urlencoded")) {
    return message(415, "form body expected");
  }
  const auto form = http::read_query_map(request.body);
  const auto field = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = form.find(std::string(name));
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
  // The checks run in order: client credentials first, then an exact redirect_uri match, then the
  // code.
  if (!oauth_app_ || field("client_id") != oauth_app_->client_id ||
      field("client_secret") != oauth_app_->client_secret) {
    return oauth_error("incorrect_client_credentials",
                       "The client_id and/or client_secret passed are incorrect.");
  }
  if (field("redirect_uri") != oauth_app_->redirect_uri) {
    return oauth_error("redirect_uri_mismatch",
                       "The redirect_uri MUST match the registered callback URL for this "
                       "application.");
  }
  const auto code = field("code");
  const auto found = code ? oauth_codes_.find(*code) : oauth_codes_.end();
  if (found == oauth_codes_.end()) {
    return oauth_error("bad_verification_code", "The code passed is incorrect or expired.");
  }
  // The pair is copied before the erase, which invalidates `found`. Each code works once, and its
  // token becomes a user token that the /user routes accept.
  const auto [token, login] = found->second;
  oauth_codes_.erase(found);
  user_tokens_.emplace_back(token, login);
  return answer_json(200, Json{{"access_token", token}, {"token_type", "bearer"}, {"scope", ""}});
}

GithubConfig fake_github_config(const GithubFake& fake, bool app) {
  GithubConfig config;
  // API and web requests both go to the fake. App settings are filled in only for `app`, with the
  // shared key's private PEM.
  config.api_base = fake.base_url();
  config.web_base = fake.base_url();
  config.test_base = true;
  if (app) {
    config.app_id = fake.app_id();
    config.app_private_key = test_app_key().private_pem;
  }
  return config;
}

}  // namespace quor::github::testing
