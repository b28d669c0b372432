#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::explain {

// A byte-level BPE tokenizer read from a tokenizer.json file (the form Qwen3 publishes).
// Encoding: the added tokens are split out of the raw text first, special or not; every other
// stretch is put in NFC, cut by the file's split pattern (PCRE2, UTF and Unicode properties),
// mapped to bytes and merged by rank. Decoding leaves out only the tokens marked special and
// ids that name no token, and writes ill-formed UTF-8 as U+FFFD.
// Immutable after loading; safe to share between threads.
class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> load_file(const std::string& path);
  static std::expected<Tokenizer, std::string> load_json(std::string_view json);

  // The id of a token given as its text (an added token, or a vocabulary entry's bytes).
  std::optional<uint32_t> token_id(std::string_view text) const;
  // The largest id any token has.
  uint32_t max_id() const;

  // Encodes without adding any token of its own. Added-token text inside the byte range
  // [plain_begin, plain_end) is encoded as ordinary text; an added token may not straddle it.
  std::vector<uint32_t> encode(std::string_view text) const;
  std::vector<uint32_t> encode(std::string_view text, size_t plain_begin, size_t plain_end) const;

  std::string decode(std::span<const uint32_t> ids) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quor::explain
