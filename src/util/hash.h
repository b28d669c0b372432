#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::util {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// git's object id of a blob holding `content` (SHA-1 over "blob <size>\0" and the content), in
// lowercase hex. Only to name objects as git does; never for integrity.
std::string git_blob_id(std::string_view content);

inline std::string_view digest_bytes(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace quor::util
