// Fuzz target: the request head parser and the chunked body decoder. Each input is read twice,
// at once and in pieces whose sizes come from the input itself; both readings must agree, and
// every limit must hold. Built with only the standard library and the parser, so it also
// builds with a compiler whose library lacks the rest of the code base's needs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.h"

namespace {

using quor::http::BodyFraming;
using quor::http::ChunkedBodyDecoder;
using quor::http::ParseState;
using quor::http::RequestHeadParser;
using quor::http::RequestLimits;

// Small limits, so that inputs of a few kilobytes reach every one of them.
constexpr RequestLimits kLimits{512, 8, 32, 64};
constexpr size_t kBodyLimit = 256;

void check(bool condition) {
  if (!condition) std::abort();
}

// Sizes of the pieces: 1 to 16 bytes, from a generator seeded by the input's length.
class Pieces {
 public:
  explicit Pieces(size_t seed) : state_(seed * 2654435761u + 1) {}
  size_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return 1 + static_cast<size_t>((state_ >> 33) % 16);
  }

 private:
  uint64_t state_;
};

struct Head {
  ParseState state = ParseState::kIncomplete;
  size_t consumed = 0;
  int status = 0;
  std::string reason;
  quor::http::RequestHead head;
};

Head result_of(ParseState state, RequestHeadParser& parser) {
  Head result;
  result.state = state;
  result.consumed = parser.consumed();
  result.status = parser.failure().status;
  result.reason = parser.failure().reason;
  if (state == ParseState::kComplete) result.head = parser.head();
  return result;
}

Head read_whole(std::string_view input) {
  RequestHeadParser parser(kLimits);
  const ParseState state = parser.parse(input);
  return result_of(state, parser);
}

Head read_in_pieces(std::string_view input) {
  RequestHeadParser parser(kLimits);
  Pieces pieces(input.size());
  size_t have = 0;
  ParseState state = ParseState::kIncomplete;
  while (state == ParseState::kIncomplete && have < input.size()) {
    have = std::min(input.size(), have + pieces.next());
    state = parser.parse(input.substr(0, have));
  }
  return result_of(state, parser);
}

struct Body {
  ParseState state = ParseState::kIncomplete;
  size_t consumed = 0;
  std::string data;
  int status = 0;
};

Body decode(std::string_view input, bool in_pieces) {
  ChunkedBodyDecoder decoder(kLimits, kBodyLimit);
  Pieces pieces(input.size() + 7);
  Body body;
  size_t at = 0;
  while (at < input.size()) {
    const size_t take = in_pieces ? std::min(input.size() - at, pieces.next()) : input.size() - at;
    size_t used = 0;
    body.state = decoder.feed(input.substr(at, take), body.data, used);
    check(used <= take);
    body.consumed += used;
    at += take;
    if (body.state != ParseState::kIncomplete) break;
    check(used == take);
  }
  body.status = decoder.failure().status;
  check(body.data.size() <= kBodyLimit);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Head whole = read_whole(input);
  const Head pieces = read_in_pieces(input);

  // However the bytes arrive, the same head or the same refusal.
  check(whole.state == pieces.state);
  if (whole.state == ParseState::kFailed) {
    check(whole.status == pieces.status && whole.reason == pieces.reason);
  }
  if (whole.state != ParseState::kComplete) return 0;
  check(pieces.consumed == whole.consumed);
  check(whole.consumed <= kLimits.head_bytes && whole.consumed <= input.size());
  check(whole.head.fields.size() <= kLimits.header_fields);
  check(whole.head.method == pieces.head.method && whole.head.target == pieces.head.target);
  check(whole.head.fields == pieces.head.fields);
  check(whole.head.framing == pieces.head.framing &&
        whole.head.content_length == pieces.head.content_length);
  quor::http::split_absolute_target(whole.head.target);

  if (whole.head.framing != BodyFraming::kChunked) return 0;
  const std::string_view rest = input.substr(whole.consumed);
  const Body at_once = decode(rest, false);
  const Body split = decode(rest, true);
  check(at_once.state == split.state);
  if (at_once.state == ParseState::kFailed) check(at_once.status == split.status);
  if (at_once.state == ParseState::kComplete) {
    check(at_once.consumed == split.consumed && at_once.data == split.data);
  }
  return 0;
}
