#pragma once

#include <cstddef>
#include <string_view>

#include "govern/detectors.h"
#include "govern/pattern.h"

// The parts of the detectors that only their own source and the tests use: the pattern texts,
// the credential patterns and the checks contains_secret is made of. Product code includes
// govern/detectors.h.
namespace quor::govern {

// The pattern texts. Each static_assert in detectors.cc pins a text's character count, so no
// edit of a pattern goes unnoticed.
inline constexpr std::string_view kSsnPattern = R"(\b\d{3}-\d{2}-\d{4}\b)";
inline constexpr std::string_view kMedicalIdPattern =
    R"((?i)\b(mrn|member[_ -]?id|patient[_ -]?id)[:#= ]{1,3}[a-z0-9-]{4,20}\b)";
inline constexpr std::string_view kFhirResourcePattern =
    R"re((?i)"resourceType"\s*:\s*"(Patient|Observation|Condition|Encounter|MedicationRequest|AllergyIntolerance|Immunization|DiagnosticReport|Coverage|Claim)")re";
inline constexpr std::string_view kHl7HeaderPattern = R"(MSH\|\^~\\&)";
// AWS long-term access key id: "AKIA" and 16 upper-case letters or digits.
inline constexpr std::string_view kAwsAccessKeyPattern = R"(\bAKIA[0-9A-Z]{16}\b)";
inline constexpr std::string_view kPrivateKeyPattern =
    R"(-----BEGIN (RSA |EC |OPENSSH |DSA |ENCRYPTED )?PRIVATE KEY-----)";
// GitHub tokens: "gh" and a type letter (personal, OAuth, user-to-server, server-to-server,
// refresh) and "_".
inline constexpr std::string_view kGithubTokenPattern = R"(\bgh[pousr]_[A-Za-z0-9]{20,}\b)";
// Slack tokens: "xox" and a type letter (bot, app/user, ...) and "-".
inline constexpr std::string_view kSlackTokenPattern = R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)";
// Stripe secret ("sk") and restricted ("rk") keys, and webhook signing secrets ("whsec_").
inline constexpr std::string_view kStripeKeyPattern =
    R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,}\b|\bwhsec_[A-Za-z0-9]{10,}\b)";
// A long value assigned to a key, secret, token or password name. The name may be quoted (a
// JSON or YAML key), and may be the last component of an upper-case name joined by "_"
// (DB_PASSWORD, OPENAI_API_KEY), where "_" before the word leaves no word boundary.
inline constexpr std::string_view kSecretAssignmentPattern =
    R"re((?i)\b(api[_-]?key|secret|token|password|passwd|access[_-]?key)\b['"]?\s*[:=]\s*['"]?[a-z0-9/+_.\-]{16,}['"]?|\b(?-i:[A-Z0-9]+(?:_[A-Z0-9]+)*_(?:API_?KEY|SECRET|TOKEN|PASSWORD|PASSWD|ACCESS_?KEY))\b['"]?\s*[:=]\s*['"]?[a-z0-9/+_.\-]{16,}['"]?)re";
inline constexpr std::string_view kCardNumberPattern = R"(\b(?:\d[ -]?){13,19}\b)";

// The compiled credential patterns, each built on its first use.
const CompiledPattern& aws_access_key_pattern();
const CompiledPattern& private_key_pattern();
const CompiledPattern& github_token_pattern();
const CompiledPattern& slack_token_pattern();
const CompiledPattern& stripe_key_pattern();
const CompiledPattern& secret_assignment_pattern();
const CompiledPattern& card_number_pattern();

// contains_secret over a text prepared here.
bool contains_secret(std::string_view text);

// Whether some token of the text (a maximal run of ASCII letters, digits and "+-./_") of 24 to
// 128 characters has a Shannon entropy of at least 4.2 bits per character. Public values that
// look random are skipped: absolute and relative paths, file names, Stripe publishable keys,
// names made of letters alone (camelCase, snake_case, dotted or hyphenated identifiers),
// subresource-integrity hashes ("sha512-...") and the data of a data: URI.
bool has_high_entropy_token(std::string_view text);

// Whether the token starting at byte `begin` of `text` is the data of a data: URI: it follows
// the "," that ends a "data:" header (media type and ";" parameters, no blank or quote).
bool is_data_uri_data(std::string_view text, size_t begin);

// Whether some successive non-overlapping match of kCardNumberPattern carries 13 to 19 ASCII
// digits that pass the Luhn check.
bool contains_card_number(std::string_view text);

// The Shannon entropy in bits per character of a token's byte values.
double shannon_entropy(std::string_view token);

// The Luhn check over ASCII digits.
bool luhn_valid(std::string_view digits);

}  // namespace quor::govern
