#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "records/timestamp.h"
#include "runtime/result.h"
#include "store/store.h"

namespace quor::runtime {

// The gateway's GitHub connection state over the store: the connected login, the pending OAuth
// state, the vault subject of the preferred token, and per repository the last webhook
// delivery, enforcement canary and verification check run. All of it lives in meta rows; the
// tokens themselves live in the credential vault (store/vault.h). Repository texts that differ
// only in surrounding blanks or ASCII letter case share a record. The readers never fail: a
// missing row, a store failure and a stored text that is not one JSON value all read as absent.
//
// It points at the Runtime's store and, like the Runtime, has no lock of its own: it is reached
// through the locked Runtime (Runtime::github).
class GithubAccount {
 public:
  explicit GithubAccount(store::Store* store) : store_(store) {}

  std::optional<std::string> login() const;
  RuntimeResult<void> set_login(std::string_view login);
  std::optional<std::string> oauth_state() const;
  RuntimeResult<void> set_oauth_state(std::string_view state);
  // The pending OAuth flow: its state and the end of its life, as stored (an end that does not
  // read is absent).
  struct PendingOauth {
    std::optional<std::string> state;
    std::optional<records::Timestamp> expires;
  };
  PendingOauth pending_oauth() const;
  // Starts a flow: `state` and its end written together, so no state is ever pending without
  // one.
  RuntimeResult<void> begin_oauth(std::string_view state, records::Timestamp expires);

  // The token of the recorded subject, else the one connected by hand ("dev-fallback").
  std::optional<std::string> token() const;
  // Connects `token` by hand, under the subject "dev-fallback".
  RuntimeResult<void> store_token(std::string_view token);
  // Stores `token` under `subject` and records the subject as the preferred one, together.
  RuntimeResult<void> store_token_as(std::string_view subject, std::string_view token);
  std::optional<std::string> read_credential(std::string_view subject) const;
  RuntimeResult<void> write_credential(std::string_view subject, std::string_view token);

  std::optional<canonical::Json> webhook(std::string_view repo) const;
  // A delivery whose repository text is blank is not recorded.
  RuntimeResult<void> record_webhook(std::string_view repo, std::string_view event,
                                     std::string_view delivery);
  std::optional<canonical::Json> enforcement(std::string_view repo) const;
  RuntimeResult<void> record_enforcement(std::string_view repo, canonical::Json result);
  std::optional<canonical::Json> verification(std::string_view repo) const;
  RuntimeResult<void> record_verification(std::string_view repo, canonical::Json check_run);

 private:
  store::Store* store_;  // not owned
};

// Whether the state returned by GitHub's OAuth callback answers the pending flow: a state is
// stored, it is not empty, and `given` equals it byte for byte. The bytes are compared in
// constant time (only the length can be learnt from the timing), so a caller cannot guess the
// stored value one byte at a time.
bool oauth_state_matches(const std::optional<std::string>& stored, std::string_view given);

}  // namespace quor::runtime
