#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "service/services.h"

// GitHub's webhook deliveries: the gateway's proof that GitHub reaches it with signed events.
// A delivery is admitted only with an HMAC-SHA256 signature of its raw bytes under the shared
// secret, checked before anything is parsed or stored; an admitted one records, per repository
// it names, that a signed delivery arrived, takes the installation account's login, and after
// an installation event imports the App's repositories as projects.
namespace quor::service {

inline constexpr std::string_view kWebhookSecretMissing =
    "QUOR_GITHUB_WEBHOOK_SECRET is not configured.";
inline constexpr std::string_view kWebhookSignatureMissing = "Missing GitHub webhook signature.";
inline constexpr std::string_view kWebhookSignatureInvalid = "Invalid GitHub webhook signature.";
inline constexpr std::string_view kWebhookSignatureMismatch = "GitHub webhook signature mismatch.";

// One delivery as it arrived: the first value of each header (absent: nothing) and the body
// bytes exactly as received.
struct WebhookDelivery {
  std::optional<std::string_view> signature;  // x-hub-signature-256
  std::optional<std::string_view> event;      // x-github-event
  std::optional<std::string_view> delivery;   // x-github-delivery
  std::string_view body;
};

// A refused delivery: nothing was parsed or stored.
struct WebhookRefusal {
  std::string message;
};

// What the head of a delivery alone refuses, with the texts receive_github_webhook gives them:
// no secret configured, then a signature header that is missing or malformed. Nothing is read
// but the secret; a body is not needed (a delivery that passes may still be refused for its MAC).
std::optional<WebhookRefusal> refuse_webhook_head(const Services& services,
                                                  std::optional<std::string_view> signature);

// Repositories recorded per commit: a delivery naming many lets other requests in between its
// commits, each of which holds the lock for one batch.
inline constexpr size_t kWebhookRecordBatch = 500;

// In order: the secret (read again now) must be configured; the signature header must be
// visible ASCII beginning "sha256=" followed by an even number of hex digits (either case);
// the decoded signature must be the 32-byte MAC of the body, compared in constant time.
// Then, failures ignored: the installation account's login under a hold of the lock of its
// own, and a delivery record for "repository", then every "repositories" and
// "repositories_added" entry, kWebhookRecordBatch to a commit and to a hold of the lock;
// after an "installation" or "installation_repositories" event, discovery without a repository
// (its failure gives null).
//
// Returns {"accepted": true, "action": the payload's text action or null, "delivery",
// "discovery", "event"}; the event and delivery headers read "unknown" when absent or not
// visible ASCII. A body that is not JSON is accepted as null.
std::expected<canonical::Json, WebhookRefusal> receive_github_webhook(
    Services& services, const WebhookDelivery& delivery);

}  // namespace quor::service
