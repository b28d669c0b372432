// Runtime: the GitHub connection state — login, pending OAuth state, the vault subject of the
// preferred token — and the last webhook, enforcement canary and verification check run of
// each repository, all in meta rows; the tokens themselves live in the credential vault.

#include "runtime/github_state.h"

#include <openssl/crypto.h>

#include "canonical/json_writer.h"
#include "records/timestamp.h"
#include "runtime/meta_json.h"
#include "runtime/runtime.h"
#include "store/meta_keys.h"
#include "store/vault.h"
#include "util/unicode.h"

namespace quor::runtime {

namespace meta = store::meta;
namespace {

// The subject of a token connected by hand; tried after the recorded subject.
constexpr std::string_view kDevFallbackSubject = "dev-fallback";

// Repository texts that differ only in surrounding blanks or ASCII letter case share a record.
std::string repo_key(std::string_view repo) {
  std::string key(util::trim_unicode(repo));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::optional<std::string> read_meta_text(const store::Store& store, std::string_view key) {
  auto value = store.get_meta(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

RuntimeResult<void> write_meta(store::Store& store, std::string_view key, std::string_view value) {
  if (auto r = store.set_meta(key, value); !r) {
    return std::unexpected(from_store(r.error()));
  }
  return {};
}

std::string now_text() { return records::format_rfc3339(records::Timestamp::now()); }

}  // namespace

bool oauth_state_matches(const std::optional<std::string>& stored, std::string_view given) {
  if (!stored || stored->empty() || stored->size() != given.size()) return false;
  return CRYPTO_memcmp(stored->data(), given.data(), given.size()) == 0;
}

std::optional<std::string> Runtime::github_login() const {
  return read_meta_text(store_, meta::kGithubLogin);
}

RuntimeResult<void> Runtime::set_github_login(std::string_view login) {
  return write_meta(store_, meta::kGithubLogin, login);
}

std::optional<std::string> Runtime::github_oauth_state() const {
  return read_meta_text(store_, meta::kGithubOauthState);
}

RuntimeResult<void> Runtime::set_github_oauth_state(std::string_view state) {
  return write_meta(store_, meta::kGithubOauthState, state);
}

std::optional<std::string> Runtime::github_token() const {
  if (auto subject = read_meta_text(store_, meta::kGithubCredentialSubject)) {
    if (auto token = read_github_credential(*subject)) return token;
  }
  return read_github_credential(kDevFallbackSubject);
}

RuntimeResult<void> Runtime::store_github_token(std::string_view token) {
  return write_github_credential(kDevFallbackSubject, token);
}

RuntimeResult<void> Runtime::store_github_token_as(std::string_view subject,
                                                   std::string_view token) {
  // The token and the subject that points at it are written together or not at all. The
  // subject is recorded as given; the vault trims it, and the read trims nothing, so a
  // subject with surrounding blanks finds no row and the lookup falls back to "dev-fallback".
  return in_transaction([&]() -> RuntimeResult<void> {
    if (auto r = write_github_credential(subject, token); !r) return r;
    return write_meta(store_, meta::kGithubCredentialSubject, subject);
  });
}

std::optional<std::string> Runtime::read_github_credential(std::string_view subject) const {
  return store::read_github_credential(store_, subject);
}

RuntimeResult<void> Runtime::write_github_credential(std::string_view subject,
                                                     std::string_view token) {
  if (auto r = store::write_github_credential(store_, subject, token); !r) {
    return std::unexpected(from_store(r.error()));
  }
  return {};
}

std::optional<canonical::Json> Runtime::github_webhook(std::string_view repo) const {
  return read_meta_json_or_none(store_, meta::key(meta::kGithubWebhook, repo_key(repo)));
}

RuntimeResult<void> Runtime::record_github_webhook(std::string_view repo, std::string_view event,
                                                   std::string_view delivery) {
  const std::string key = repo_key(repo);
  if (key.empty()) return {};  // a delivery without a repository is not recorded
  canonical::Json record = canonical::Json::object();
  record["delivery"] = std::string(delivery);
  record["event"] = std::string(event);
  record["seen_at"] = now_text();
  return write_meta(store_, meta::key(meta::kGithubWebhook, key),
                    canonical::to_compact_json(record));
}

std::optional<canonical::Json> Runtime::github_enforcement(std::string_view repo) const {
  return read_meta_json_or_none(store_, meta::key(meta::kGithubEnforcement, repo_key(repo)));
}

RuntimeResult<void> Runtime::record_github_enforcement(std::string_view repo,
                                                       canonical::Json result) {
  canonical::Json record = canonical::Json::object();
  record["result"] = std::move(result);
  record["seen_at"] = now_text();
  return write_meta(store_, meta::key(meta::kGithubEnforcement, repo_key(repo)),
                    canonical::to_compact_json(record));
}

std::optional<canonical::Json> Runtime::github_verification(std::string_view repo) const {
  return read_meta_json_or_none(store_, meta::key(meta::kGithubVerification, repo_key(repo)));
}

RuntimeResult<void> Runtime::record_github_verification(std::string_view repo,
                                                        canonical::Json check_run) {
  canonical::Json record = canonical::Json::object();
  record["check_run"] = std::move(check_run);
  record["seen_at"] = now_text();
  return write_meta(store_, meta::key(meta::kGithubVerification, repo_key(repo)),
                    canonical::to_compact_json(record));
}

}  // namespace quor::runtime
