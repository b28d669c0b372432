/*
 * Loads a byte-level BPE tokenizer from tokenizer.json text and turns text into token ids and
 * back. load_json streams the top-level object, reading the model's vocabulary and merges into an
 * Impl together with the added tokens, an optional NFC normalizer and a split regex compiled with
 * PCRE2. encode cuts the text at added tokens; encode_segment normalizes each remaining segment
 * and splits it with the regex; encode_word merges each piece's bytes in merge-rank order. decode
 * maps ids back to raw bytes and leaves special added tokens out.
 */
#include "explain/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <queue>
#include <sstream>
#include <unordered_map>

#include "canonical/json_reader.h"
#include "explain/text_join.h"
#include "util/utf8.h"

namespace quor::explain {
namespace {

using canonical::Json;
using canonical::JsonReader;

// Marks a byte with no single-byte vocabulary token; such a symbol is never merged and never
// emitted.
constexpr uint32_t kNoToken = 0xffffffff;

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others for
// U+0100 upwards in byte order.
struct ByteMap {
  std::array<char32_t, 256> to_char{};
  std::array<int, 0x144> to_byte{};

  ByteMap() {
    to_byte.fill(-1);
    // Bytes outside the printable ranges get consecutive code points from 256 in increasing byte
    // order: byte 0 maps to U+0100 and byte 1 to U+0101, while byte 65 is printable and stays 65.
    // to_byte is the inverse, -1 for characters no byte maps to.
    uint32_t extra = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable =
          (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const char32_t c = printable ? b : 256 + extra++;
      to_char[b] = c;
      to_byte[c] = static_cast<int>(b);
    }
  }
};

const ByteMap& byte_map() {
  // Built once on first use; initialization of a function-local static is thread-safe in C++11 and
  // later.
  static const ByteMap map;
  return map;
}

// The raw bytes a byte-level token text stands for; nothing when it holds another character.
std::optional<std::string> byte_level_to_bytes(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = util::utf8_sequence_length(text, pos);
    // An invalid UTF-8 sequence means the text is not byte-level.
    if (len == 0) return std::nullopt;
    const char32_t c = util::decode_utf8(text, pos, len);
    // Any character not in the table rejects the whole text. U+0120 is the thirty-third
    // non-printable byte's code, so it yields byte 32, the space.
    if (c >= byte_map().to_byte.size() || byte_map().to_byte[c] < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte_map().to_byte[c]));
    pos += len;
  }
  return out;
}

struct PairHash {
  // Keys pack the left id in the high 32 bits and the right id in the low 32; the multiplication
  // mixes both halves before std::hash.
  size_t operator()(uint64_t key) const {
    return std::hash<uint64_t>()(key * 0x9e3779b97f4a7c15ull);
  }
};

// rank is the merge's place in the merges list, where a lower rank merges first; merged is the id
// of the joined text.
struct Merge {
  uint32_t rank;
  uint32_t merged;
};

// special tokens are matched by encode and token_id but dropped by decode.
struct AddedToken {
  std::string content;
  uint32_t id;
  bool special;
};

struct PcreFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

}  // namespace

// Filled only during load_json; encode, decode and token_id are const and only read it.
struct Tokenizer::Impl {
  std::unordered_map<std::string, uint32_t> vocab;  // raw bytes -> id
  std::vector<std::string> id_bytes;                // id -> raw bytes (vocabulary ids)
  // Marks the ids the vocabulary defines, because id_bytes is resized up to the largest id seen
  // and may hold gaps.
  std::vector<bool> id_present;
  // The vocabulary id of each single raw byte, or kNoToken; these are the starting symbols of
  // encode_word.
  std::array<uint32_t, 256> byte_token{};
  std::unordered_map<uint64_t, Merge, PairHash> merges;
  std::vector<AddedToken> added;  // longest first
  // Lets encode skip the added-token scan at any position whose byte starts no added token.
  std::array<bool, 256> added_first_byte{};
  bool nfc = false;
  std::unique_ptr<pcre2_code, PcreFree> split;
  // The largest id among the vocabulary and the added tokens.
  uint32_t max_id = 0;

  void encode_segment(std::string_view text, std::vector<uint32_t>& out) const;
  void encode_word(std::string_view bytes, std::vector<uint32_t>& out) const;
};

namespace {

std::string json_error(const canonical::JsonError& error) {
  return "tokenizer.json: " + error.to_string();
}

// The next key of the object being read, its colon consumed; nothing at the object's end.
std::expected<std::optional<std::string>, std::string> next_key(JsonReader& reader, bool& first) {
  auto more = reader.has_next_key(first);
  if (!more) return std::unexpected(json_error(more.error()));
  if (!*more) return std::nullopt;
  auto key = reader.read_string();
  if (!key) return std::unexpected(json_error(key.error()));
  if (auto colon = reader.parse_colon(); !colon) return std::unexpected(json_error(colon.error()));
  return std::move(*key);
}

// Null when the value is not an object or lacks the key, so lookups can be chained without type
// checks.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

std::string string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  // Missing or non-string members read as empty text, so a comparison against a type name simply
  // fails.
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The split pattern of the pre-tokenizer: a Split step, alone or inside a Sequence.
std::expected<std::string, std::string> split_pattern(const Json& pre) {
  if (string_member(pre, "type") == "Split") {
    const Json* pattern = member(pre, "pattern");
    const Json* regex = pattern ? member(*pattern, "Regex") : nullptr;
    if (regex && regex->is_string()) return regex->get<std::string>();
    return std::unexpected("tokenizer.json: the split pattern is not a regex");
  }
  if (string_member(pre, "type") == "Sequence") {
    const Json* steps = member(pre, "pretokenizers");
    if (steps && steps->is_array()) {
      // Only the first Split step of a Sequence is used; any other steps are passed over.
      for (const Json& step : *steps) {
        if (string_member(step, "type") == "Split") return split_pattern(step);
      }
    }
  }
  return std::unexpected("tokenizer.json: no split pattern in the pre-tokenizer");
}

std::expected<void, std::string> read_vocab(JsonReader& reader, Tokenizer::Impl& impl,
                                            std::unordered_map<std::string, uint32_t>& text_ids) {
  // Each key is a token text in the byte-level alphabet. It is stored as raw bytes in vocab and
  // id_bytes for encoding, and as text in text_ids for resolving merges.
  if (reader.peek_non_ws() != '{') return std::unexpected("tokenizer.json: vocab is not an object");
  reader.advance();
  bool first = true;
  while (true) {
    auto next = next_key(reader, first);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    std::string* key = &**next;
    auto id = reader.read_u32();
    if (!id) return std::unexpected(json_error(id.error()));
    // Ids of 2^24 or more are refused, which bounds how far id_bytes and id_present are resized.
    if (*id >= (1u << 24)) return std::unexpected("tokenizer.json: token id out of range");
    auto bytes = byte_level_to_bytes(*key);
    // A key holding a character outside the byte alphabet is kept as it stands.
    std::string raw = bytes ? *bytes : *key;
    if (impl.id_bytes.size() <= *id) {
      impl.id_bytes.resize(*id + 1);
      impl.id_present.resize(*id + 1);
    }
    impl.id_bytes[*id] = raw;
    impl.id_present[*id] = true;
    impl.max_id = std::max(impl.max_id, *id);
    // emplace keeps the first id when two keys have the same raw bytes.
    impl.vocab.emplace(std::move(raw), *id);
    text_ids.emplace(std::move(*key), *id);
  }
  if (auto end = reader.end_map(); !end) return std::unexpected(json_error(end.error()));
  return {};
}

std::expected<void, std::string> read_merges(
    JsonReader& reader, Tokenizer::Impl& impl,
    const std::unordered_map<std::string, uint32_t>& text_ids) {
  if (reader.peek_non_ws() != '[') return std::unexpected("tokenizer.json: merges is not a list");
  reader.advance();
  bool first = true;
  // rank counts every listed merge, kept or dropped, so ranks follow list order.
  uint32_t rank = 0;
  while (true) {
    auto more = reader.has_next_element(first);
    if (!more) return std::unexpected(json_error(more.error()));
    if (!*more) break;
    std::string left, right;
    if (reader.peek_non_ws() == '"') {
      // "left right"
      auto text = reader.read_string();
      if (!text) return std::unexpected(json_error(text.error()));
      // The search starts at index 1 so the left part is never empty: "ab c" gives "ab" and "c".
      const size_t space = text->find(' ', 1);
      if (space == std::string::npos) return std::unexpected("tokenizer.json: bad merge " + *text);
      left = text->substr(0, space);
      right = text->substr(space + 1);
    } else {
      auto pair = reader.read_any();
      if (!pair) return std::unexpected(json_error(pair.error()));
      if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() ||
          !(*pair)[1].is_string()) {
        return std::unexpected("tokenizer.json: a merge is not a pair of texts");
      }
      left = (*pair)[0].get<std::string>();
      right = (*pair)[1].get<std::string>();
    }
    // A merge whose parts or joined text are missing from the vocabulary is dropped.
    const auto l = text_ids.find(left), r = text_ids.find(right), m = text_ids.find(left + right);
    if (l != text_ids.end() && r != text_ids.end() && m != text_ids.end()) {
      const uint64_t key = (uint64_t{l->second} << 32) | r->second;
      // try_emplace keeps the earliest, lowest rank when a pair is listed twice.
      impl.merges.try_emplace(key, Merge{rank, m->second});
    }
    ++rank;
  }
  if (auto end = reader.end_seq(); !end) return std::unexpected(json_error(end.error()));
  return {};
}

std::expected<void, std::string> read_model(JsonReader& reader, Tokenizer::Impl& impl) {
  if (reader.peek_non_ws() != '{') return std::unexpected("tokenizer.json: model is not an object");
  reader.advance();
  std::unordered_map<std::string, uint32_t> text_ids;
  bool have_vocab = false;
  bool first = true;
  while (true) {
    auto next = next_key(reader, first);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    std::string* key = &**next;
    if (*key == "vocab") {
      if (auto v = read_vocab(reader, impl, text_ids); !v) return v;
      have_vocab = true;
    } else if (*key == "merges") {
      // Merges name vocabulary texts: the vocabulary comes first in every published file.
      if (!have_vocab) return std::unexpected("tokenizer.json: merges before the vocabulary");
      if (auto m = read_merges(reader, impl, text_ids); !m) return m;
    } else if (*key == "type") {
      auto type = reader.read_string();
      if (!type) return std::unexpected(json_error(type.error()));
      if (*type != "BPE")
        return std::unexpected("tokenizer.json: model type " + *type + " is not BPE");
    } else {
      // Keys other than vocab, merges and type are skipped unread.
      if (auto skipped = reader.skip_any(); !skipped)
        return std::unexpected(json_error(skipped.error()));
    }
  }
  if (auto end = reader.end_map(); !end) return std::unexpected(json_error(end.error()));
  if (!have_vocab) return std::unexpected("tokenizer.json: the model has no vocabulary");
  return {};
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::load_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(path + ": cannot open");
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (!file && !file.eof()) return std::unexpected(path + ": cannot read");
  return load_json(buffer.str());
}

std::expected<Tokenizer, std::string> Tokenizer::load_json(std::string_view json) {
  auto impl = std::make_shared<Impl>();
  JsonReader reader(json);
  if (reader.peek_non_ws() != '{') return std::unexpected("tokenizer.json: not an object");
  reader.advance();
  bool first = true;
  bool have_model = false;
  std::string pattern;
  while (true) {
    auto next = next_key(reader, first);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    std::string* key = &**next;
    if (*key == "model") {
      if (auto model = read_model(reader, *impl); !model) return std::unexpected(model.error());
      have_model = true;
      continue;
    }
    // Only model and these three keys are parsed; every other top-level key is skipped unread.
    if (*key != "added_tokens" && *key != "normalizer" && *key != "pre_tokenizer") {
      if (auto skipped = reader.skip_any(); !skipped)
        return std::unexpected(json_error(skipped.error()));
      continue;
    }
    auto value = reader.read_any();
    if (!value) return std::unexpected(json_error(value.error()));
    // An added_tokens value that is not an array is ignored.
    if (*key == "added_tokens" && value->is_array()) {
      for (const Json& token : *value) {
        const Json* id = member(token, "id");
        const Json* content = member(token, "content");
        if (!id || !id->is_number_unsigned() || !content || !content->is_string() ||
            content->get<std::string>().empty() || id->get<uint64_t>() >= (1u << 24)) {
          return std::unexpected("tokenizer.json: an added token without id or content");
        }
        const Json* special = member(token, "special");
        impl->added.push_back({content->get<std::string>(), id->get<uint32_t>(),
                               special && special->is_boolean() && special->get<bool>()});
      }
    } else if (*key == "normalizer") {
      const std::string type = string_member(*value, "type");
      // A null normalizer means none; any type other than NFC is refused.
      if (!value->is_null() && type != "NFC") {
        return std::unexpected("tokenizer.json: normalizer " + type + " is not supported");
      }
      impl->nfc = type == "NFC";
    } else if (*key == "pre_tokenizer") {
      auto found = split_pattern(*value);
      if (!found) return std::unexpected(found.error());
      pattern = *found;
    }
  }
  if (auto end = reader.end_map(); !end) return std::unexpected(json_error(end.error()));
  if (!have_model) return std::unexpected("tokenizer.json: no model");
  // Both a model and a split pattern are required, whatever order the keys came in.
  if (pattern.empty()) return std::unexpected("tokenizer.json: no pre-tokenizer");

  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF reads the pattern and subjects as UTF-8; PCRE2_UCP makes classes such as \s and \w
  // follow Unicode properties.
  impl->split.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr));
  if (!impl->split) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    return std::unexpected(join_text("tokenizer.json: split pattern: ",
                                     reinterpret_cast<const char*>(message.data())));
  }
  pcre2_jit_compile(impl->split.get(), PCRE2_JIT_COMPLETE);  // interpreted when JIT fails

  // Each byte's single-byte token is looked up by raw bytes, since vocab holds decoded bytes.
  for (uint32_t b = 0; b < 256; ++b) {
    const auto it = impl->vocab.find(std::string(1, static_cast<char>(b)));
    impl->byte_token[b] = it == impl->vocab.end() ? kNoToken : it->second;
  }
  // Longest first, so that the first match at a position is the longest.
  std::stable_sort(
      impl->added.begin(), impl->added.end(),
      [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  // Flags each added token's first byte. max_id also covers added ids, which may lie beyond the
  // vocabulary.
  for (const AddedToken& token : impl->added) {
    impl->added_first_byte[static_cast<uint8_t>(token.content[0])] = true;
    impl->max_id = std::max(impl->max_id, token.id);
  }
  return Tokenizer(std::move(impl));
}

std::optional<uint32_t> Tokenizer::token_id(std::string_view text) const {
  // Added tokens are checked first, so their ids win over a vocabulary entry with the same text.
  // The vocabulary is then looked up by raw bytes, not by byte-level text.
  for (const AddedToken& token : impl_->added) {
    if (token.content == text) return token.id;
  }
  const auto it = impl_->vocab.find(std::string(text));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

uint32_t Tokenizer::max_id() const { return impl_->max_id; }

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const { return encode(text, 0, 0); }

std::vector<uint32_t> Tokenizer::encode(std::string_view raw, size_t plain_begin,
                                        size_t plain_end) const {
  // Sanitizing can change byte lengths. When it does, the plain range no longer lines up and is
  // dropped, so added tokens may match anywhere.
  const std::string text = util::sanitize_utf8(raw);
  if (text.size() != raw.size()) plain_begin = plain_end = 0;  // offsets no longer hold
  std::vector<uint32_t> out;
  size_t segment = 0;
  for (size_t pos = 0; pos < text.size();) {
    const AddedToken* hit = nullptr;
    if (impl_->added_first_byte[static_cast<uint8_t>(text[pos])]) {
      for (const AddedToken& token : impl_->added) {
        const size_t end = pos + token.content.size();
        // An added token overlapping [plain_begin, plain_end) is not matched there. With the range
        // 5..10, a 3-byte token at 8 overlaps because 8 < 10 and 11 > 5. With the default 0..0
        // nothing is plain.
        const bool overlaps_plain = pos < plain_end && end > plain_begin;
        // added is sorted longest first, so the first token that matches is the longest at this
        // position.
        if (!overlaps_plain && text.compare(pos, token.content.size(), token.content) == 0) {
          hit = &token;
          break;
        }
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    // The text between the previous added token and this one is encoded before this token's id is
    // pushed.
    impl_->encode_segment(std::string_view(text).substr(segment, pos - segment), out);
    out.push_back(hit->id);
    pos += hit->content.size();
    segment = pos;
  }
  impl_->encode_segment(std::string_view(text).substr(segment), out);
  return out;
}

void Tokenizer::Impl::encode_segment(std::string_view segment, std::vector<uint32_t>& out) const {
  if (segment.empty()) return;
  std::string normalized(segment);
  // If utf8proc_NFC returns null, the segment is encoded without normalization.
  if (nfc) {
    utf8proc_uint8_t* composed =
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(normalized.c_str()));
    if (composed) {
      normalized.assign(reinterpret_cast<const char*>(composed));
      std::free(composed);
    }
  }
  // Match data is created per segment from the compiled pattern and freed at the end.
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(split.get(), nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(normalized.data());
  size_t pos = 0;
  uint32_t options = 0;
  while (pos < normalized.size()) {
    const int rc =
        pcre2_match(split.get(), subject, normalized.size(), pos, options, match, nullptr);
    // Only the first match checks the subject's UTF-8; later matches on the same subject skip the
    // check.
    options = PCRE2_NO_UTF_CHECK;
    // When there is no further match, the loop ends and the rest becomes one word below.
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    size_t start = ovector[0], end = ovector[1];
    // Text the pattern stepped over before the match becomes its own word, so no byte is lost.
    if (start > pos) encode_word(std::string_view(normalized).substr(pos, start - pos), out);
    if (end == start) {
      // An empty match splits nothing: step over one character.
      end = start + std::max<size_t>(1, util::utf8_sequence_length(normalized, start));
    }
    encode_word(std::string_view(normalized).substr(start, end - start), out);
    pos = end;
  }
  if (pos < normalized.size()) encode_word(std::string_view(normalized).substr(pos), out);
  pcre2_match_data_free(match);
}

// Rank-ordered merging of one pre-token: a heap of candidate pairs over a linked list of
// symbols, so a word of n bytes takes O(n log n).
void Tokenizer::Impl::encode_word(std::string_view bytes, std::vector<uint32_t>& out) const {
  if (bytes.empty()) return;
  const size_t n = bytes.size();
  // Each byte starts as its own symbol in a doubly linked list ended by -1; a byte without a token
  // carries kNoToken.
  std::vector<uint32_t> id(n);
  std::vector<int64_t> prev(n), next(n);
  for (size_t i = 0; i < n; ++i) {
    id[i] = byte_token[static_cast<uint8_t>(bytes[i])];
    prev[i] = static_cast<int64_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int64_t>(i) + 1 : -1;
  }
  struct Candidate {
    uint32_t rank;
    size_t pos;
    uint32_t left, right;
    bool operator>(const Candidate& o) const {
      // Rank ties go to the leftmost pair. For "aaa" with the merge "a a", the candidates at 0 and
      // 1 tie, 0 pops first, and the result is "aa" then "a".
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto consider = [&](int64_t left) {
    // Candidates are only pushed for pairs with a known merge, so the heap holds at most one entry
    // per neighbour pair seen.
    if (left < 0 || next[left] < 0) return;
    const uint32_t a = id[left], b = id[next[left]];
    if (a == kNoToken || b == kNoToken) return;
    const auto it = merges.find((uint64_t{a} << 32) | b);
    if (it != merges.end()) heap.push({it->second.rank, static_cast<size_t>(left), a, b});
  };
  for (size_t i = 0; i + 1 < n; ++i) consider(static_cast<int64_t>(i));
  std::vector<bool> alive(n, true);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    const int64_t right = next[c.pos];
    // Skips stale candidates: the left symbol was merged away, it has no right neighbour any more,
    // or either id has changed since the push.
    if (!alive[c.pos] || right < 0 || id[c.pos] != c.left || id[right] != c.right) continue;
    // The left symbol takes the merged id and the right one is unlinked. Only the pairs with the
    // new neighbours on each side can be new candidates.
    id[c.pos] = merges.at((uint64_t{c.left} << 32) | c.right).merged;
    alive[right] = false;
    next[c.pos] = next[right];
    if (next[right] >= 0) prev[next[right]] = static_cast<int64_t>(c.pos);
    consider(prev[c.pos]);
    consider(static_cast<int64_t>(c.pos));
  }
  // Walks the surviving list from index 0, which is never removed because only right-hand symbols
  // are unlinked. kNoToken symbols are dropped, so bytes without a token are left out of the
  // output.
  for (int64_t i = 0; i >= 0; i = next[i]) {
    if (id[i] != kNoToken) out.push_back(id[i]);
  }
}

std::string Tokenizer::decode(std::span<const uint32_t> ids) const {
  std::string bytes;
  for (uint32_t token : ids) {
    const AddedToken* added = nullptr;
    // Each id is first compared against every added token, in the longest-first order.
    for (const AddedToken& a : impl_->added) {
      if (a.id == token) {
        added = &a;
        break;
      }
    }
    if (added) {
      // A special added token adds nothing; an ordinary one adds its text.
      if (!added->special) bytes += added->content;
    } else if (token < impl_->id_present.size() && impl_->id_present[token]) {
      bytes += impl_->id_bytes[token];
    }
  }
  // Sanitized because a run of byte tokens can end partway through a UTF-8 sequence.
  return util::sanitize_utf8(bytes);
}

}  // namespace quor::explain
