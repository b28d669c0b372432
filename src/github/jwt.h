#pragma once

#include <expected>
#include <string>
#include <string_view>

// Compact JSON Web Tokens (RFC 7519) signed with RS256 (RSASSA-PKCS1-v1_5 over SHA-256).
namespace quor::github {

// Base64 with the URL-safe alphabet and no padding, as JWT segments are written.
std::string base64url_encode(std::string_view bytes);

// The header {"alg":"RS256","typ":"JWT"} and `claims_json` (written as given), each
// base64url-encoded, joined by ".", then "." and the base64url signature over those two parts.
// `private_key_pem` is an RSA private key in PEM form (PKCS#1 or PKCS#8, unencrypted: an
// encrypted key is refused rather than prompted for). Errors are the crypto library's texts
// and never quote the key.
std::expected<std::string, std::string> sign_rs256_jwt(std::string_view claims_json,
                                                       std::string_view private_key_pem);

}  // namespace quor::github
