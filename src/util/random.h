#pragma once

#include <cstddef>
#include <string>

namespace quor::util {

// `count` bytes from the operating system's random source (OpenSSL's RAND_bytes, seeded by
// getrandom); requests of up to 64 bytes are served from a per-thread block of such bytes,
// discarded when the process forks. The source failing is a fatal error of the process: it
// aborts with a message on standard error, because no caller can continue safely without fresh
// nonces and identifiers.
std::string random_bytes(size_t count);

// A random version-4 UUID (RFC 9562): 122 random bits, lowercase hex, hyphenated 8-4-4-4-12,
// for example "3f0c9a52-1b7e-4d2a-9c41-0e5b6f7a8d90".
std::string uuid_v4();

}  // namespace quor::util
