/*
 * Admits or refuses GitHub webhook deliveries. The signature header is decoded and compared
 * against the HMAC-SHA256 of the raw body before the body is parsed. An admitted payload then
 * yields the installation login and repository names to store, and for installation events a
 * discovery run. refuse_webhook_head applies only the secret and header checks, and shares
 * signature_bytes with receive_github_webhook so that both give the same refusal texts. Each store
 * goes through services.runtime.with, so it holds the runtime lock only for its own span, and a
 * failed write never changes the answer.
 */
#include "service/github_webhook.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "canonical/json_reader.h"
#include "service/discovery.h"
#include "util/hash.h"

namespace quor::service {
namespace {

using canonical::Json;

constexpr std::string_view kSignaturePrefix = "sha256=";
constexpr std::string_view kUnknown = "unknown";

// Every byte a tab or in 32..126.
bool visible_ascii(std::string_view text) {
  // A tab passes, but every other control byte and every byte from 127 up fails, so a header
  // holding any multibyte UTF-8 character is not visible ASCII.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Gives 0..15 for one hex digit and -1 for any other character; decode_hex treats -1 as failure of
// the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of hex digits, either case; nothing otherwise.
std::optional<std::string> decode_hex(std::string_view text) {
  // An odd count cannot pair into bytes, so "abc" gives nothing rather than a truncated result.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "aF" gives 10 * 16 + 15 = 175 as one byte.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// An absent or non-visible header becomes "unknown", so the answer's event and delivery are always
// printable text.
std::string header_or_unknown(const std::optional<std::string_view>& value) {
  if (!value || !visible_ascii(*value)) return std::string(kUnknown);
  return std::string(*value);
}

Json parse_or_null(std::string_view body) {
  canonical::JsonReader reader(body);
  auto value = reader.read_any();
  // Trailing input after a complete value also makes null: "{} x" reads the object, then fails
  // finish().
  if (!value || !reader.finish()) return Json();
  return std::move(*value);
}

// The text at object[key], or nothing.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer points into `object`, so it stays valid only while that JSON value lives.
  return &it->get_ref<const std::string&>();
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The signature's bytes, or the refusal's text of a header that is missing or malformed.
std::expected<std::string, std::string_view> signature_bytes(
    const std::optional<std::string_view>& header) {
  // Anything short of the "sha256=" prefix counts as missing. For example, "sha1=ab" and a header
  // with a newline both refuse as missing.
  if (!header || !visible_ascii(*header) || !header->starts_with(kSignaturePrefix)) {
    return std::unexpected(kWebhookSignatureMissing);
  }
  auto given = decode_hex(header->substr(kSignaturePrefix.size()));
  // A prefix followed by bad hex refuses as invalid. A bare "sha256=" decodes to zero bytes,
  // passes here, and fails only on the length check in check_signature.
  if (!given) return std::unexpected(kWebhookSignatureInvalid);
  return std::move(*given);
}

// Whether the signature header signs `body` under `secret`; the refusal's text when not.
std::optional<std::string_view> check_signature(std::string_view secret,
                                                const std::optional<std::string_view>& header,
                                                std::string_view body) {
  const auto given = signature_bytes(header);
  if (!given) return given.error();
  const util::Sha256Digest expected = util::hmac_sha256(secret, body);
  // The length is public (always 32); only the bytes are compared in constant time.
  if (given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return kWebhookSignatureMismatch;
  }
  return std::nullopt;
}

// Records a signed delivery for each repository the payload names, in order, a batch to a
// commit. Each record is a scope of its own, so that one failed write loses only itself.
void record_repositories(Services& services, const Json& payload, const std::string& event,
                         const std::string& delivery) {
  // The names point into `payload`, which the caller keeps alive for the whole call.
  std::vector<const std::string*> names;
  if (const Json* repository = member(payload, "repository")) {
    if (const std::string* name = text_member(*repository, "full_name")) names.push_back(name);
  }
  for (const std::string_view list : {"repositories", "repositories_added"}) {
    const Json* entries = member(payload, list);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      if (const std::string* name = text_member(entry, "full_name")) names.push_back(name);
    }
  }
  // For example, 1200 names give three transactions over 0..499, 500..999 and 1000..1199, each
  // with its own hold of the lock.
  for (size_t first = 0; first < names.size(); first += kWebhookRecordBatch) {
    const size_t end = std::min(names.size(), first + kWebhookRecordBatch);
    services.runtime.with([&](runtime::Runtime& rt) {
      (void)rt.transaction([&]() -> runtime::RuntimeResult<void> {
        for (size_t i = first; i < end; ++i) {
          rt.best_effort([&] { return rt.github().record_webhook(*names[i], event, delivery); });
        }
        return {};
      });
    });
  }
}

}  // namespace

std::optional<WebhookRefusal> refuse_webhook_head(const Services& services,
                                                  std::optional<std::string_view> signature) {
  // The secret is checked before the header, so with no secret a missing signature still reads as
  // "secret not configured".
  if (!services.config.github.webhook_secret.read()) {
    return WebhookRefusal{std::string(kWebhookSecretMissing)};
  }
  if (auto given = signature_bytes(signature); !given) {
    return WebhookRefusal{std::string(given.error())};
  }
  return std::nullopt;
}

std::expected<Json, WebhookRefusal> receive_github_webhook(Services& services,
                                                           const WebhookDelivery& delivery) {
  // The secret is read again rather than trusting an earlier head check, because the configuration
  // may have changed between calls.
  const std::optional<std::string> secret = services.config.github.webhook_secret.read();
  if (!secret) return std::unexpected(WebhookRefusal{std::string(kWebhookSecretMissing)});
  // The MAC is checked before the body is parsed or anything is stored.
  if (auto refused = check_signature(*secret, delivery.signature, delivery.body)) {
    return std::unexpected(WebhookRefusal{std::string(*refused)});
  }

  const std::string event = header_or_unknown(delivery.event);
  const std::string delivery_id = header_or_unknown(delivery.delivery);
  const Json payload = parse_or_null(delivery.body);

  // The login is stored only when it is a non-empty string; every other shape leaves the stored
  // login as it was.
  if (const Json* installation = member(payload, "installation")) {
    if (const Json* account = member(*installation, "account")) {
      const std::string* login = text_member(*account, "login");
      if (login != nullptr && !login->empty()) {
        services.runtime.with([&](runtime::Runtime& rt) { (void)rt.github().set_login(*login); });
      }
    }
  }
  record_repositories(services, payload, event, delivery_id);

  Json discovery;
  // Discovery stays null for other events and when the import fails.
  if (event == "installation" || event == "installation_repositories") {
    if (auto imported = discover_github_projects(services, std::nullopt)) {
      discovery = std::move(*imported);
    }
  }

  Json answer = Json::object();
  answer["accepted"] = true;
  const std::string* action = text_member(payload, "action");
  // Action is null when the payload lacks it or holds a non-string there.
  answer["action"] = action != nullptr ? Json(*action) : Json();
  answer["delivery"] = delivery_id;
  answer["discovery"] = std::move(discovery);
  answer["event"] = event;
  return answer;
}

}  // namespace quor::service
