#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reading HTTP/1.1 requests as their bytes arrive: the head (request line and header fields)
// and chunked bodies. Every part is bounded: the head is looked at in the caller's buffer,
// which never has to hold more than the head limit, and the chunk decoder keeps no line at
// all (it counts the bytes of a size line or a trailer instead of storing them), so no input
// can make either grow memory beyond the limits below.
//
// Only the standard library is used here, so the parser is also built alone (fuzzing).
namespace quor::http {

struct RequestLimits {
  size_t head_bytes = 32 * 1024;   // request line and header fields, line ends included
  size_t header_fields = 100;      // fields in the head
  size_t chunk_line_bytes = 4096;  // a chunk's size line: size and extensions
  size_t trailer_bytes = 8192;     // every trailer line of a chunked body together
};

// Why a request cannot be read: the status to answer and a short reason for its body. The
// connection is closed after answering, since the framing of what follows is unknown.
struct ParseFailure {
  int status = 400;  // 400; 431 for a head over its limits; 413 for a chunked body too large;
                     // 501 for a transfer coding other than chunked; 505 for HTTP/2 and up
  std::string reason;
};

enum class ParseState { kIncomplete, kComplete, kFailed };

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;  // a token, as sent
  std::string target;  // as sent: visible ASCII
  int minor_version = 1;
  // Header fields in order; values without the white space around them.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> host;  // the Host field's value, when there is one
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;  // kLength only
  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "Connection: keep-alive".
  bool keep_alive = true;
  bool expect_continue = false;  // HTTP/1.1 with "Expect: 100-continue"

  bool has_body() const {
    return framing == BodyFraming::kChunked ||
           (framing == BodyFraming::kLength && content_length > 0);
  }
};

// Finds and reads a request head at the front of the bytes received so far. Empty lines before
// the request line are skipped (clients may send one after a body). Line ends are CRLF; a lone
// CR or LF (refused as soon as it is seen, before the head is complete), a folded line, a field
// line without a colon or with white space before it, control bytes, a bad or repeated
// Content-Length, Content-Length together with Transfer-Encoding, a Transfer-Encoding that does not
// end in chunked and a repeated Host are refused.
class RequestHeadParser {
 public:
  explicit RequestHeadParser(RequestLimits limits = {}) : limits_(limits) {}

  // `input` holds every byte of the request received so far, from its start: each call gets
  // the bytes of the previous call again, and more. The search for the end of the head resumes
  // where the previous call stopped, so a head sent a byte at a time costs linear time.
  ParseState parse(std::string_view input);

  // After kComplete: the bytes of the head in `input`, and the head read from them.
  size_t consumed() const { return consumed_; }
  RequestHead& head() { return head_; }
  // After kFailed.
  const ParseFailure& failure() const { return failure_; }

  // Ready for the next request.
  void reset();

 private:
  ParseState fail(int status, std::string reason);
  ParseState read_head(std::string_view head);

  RequestLimits limits_;
  size_t skipped_ = 0;       // bytes of empty lines before the request line
  size_t scanned_ = 0;       // bytes known not to hold the end of the head
  size_t line_scanned_ = 0;  // bytes known not to hold the end of the request line
  bool line_checked_ = false;
  size_t line_ends_checked_ = 0;  // bytes known to hold no lone CR or LF
  size_t consumed_ = 0;
  RequestHead head_;
  ParseFailure failure_;
};

// Decodes a chunked body as its bytes arrive, appending the data to the body; extensions and
// trailer fields are checked for their form and dropped.
class ChunkedBodyDecoder {
 public:
  // The data of all chunks together may not exceed `body_limit` bytes (413).
  ChunkedBodyDecoder(RequestLimits limits, size_t body_limit)
      : limits_(limits), body_limit_(body_limit) {}

  // Reads from the front of `input` (bytes not offered before), appending data to `body`;
  // `consumed` is set to the bytes used. After kComplete the rest of `input` belongs to the
  // next request. kIncomplete: every byte was used and more are needed.
  ParseState feed(std::string_view input, std::string& body, size_t& consumed);

  const ParseFailure& failure() const { return failure_; }

 private:
  enum class Step {
    kSize,          // hex digits of the chunk size
    kExtension,     // after the size, up to CR
    kSizeLf,        // LF after the size line
    kData,          // chunk data
    kDataCr,        // CR after the data
    kDataLf,        // LF after the data
    kTrailerStart,  // start of a trailer line, or CR of the final empty line
    kTrailer,       // inside a trailer line
    kTrailerLf,     // LF after a trailer line
    kFinalLf,       // LF of the final empty line
    kDone,
    kFailed,
  };

  ParseState fail(int status, std::string reason);

  RequestLimits limits_;
  size_t body_limit_;
  Step step_ = Step::kSize;
  uint64_t chunk_size_ = 0;
  size_t size_digits_ = 0;
  size_t line_bytes_ = 0;       // of the current size line
  uint64_t chunk_left_ = 0;     // data bytes still to come in this chunk
  uint64_t data_total_ = 0;     // data bytes of all chunks so far, the current one included
  size_t trailer_total_ = 0;    // bytes of all trailer lines
  bool trailer_colon_ = false;  // the current trailer line has had its colon
  bool trailer_name_ = false;   // the current trailer line has a name before its colon
  ParseFailure failure_;
};

// An absolute-form request target ("http://host:port/path?query"): the authority and the
// origin form ("/path?query", "/" when the path is empty). Nothing for any other target.
struct AbsoluteTarget {
  std::string_view authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

}  // namespace quor::http
