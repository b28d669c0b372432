/*
 * Parses HTTP/1.1 request heads as they arrive and decodes chunked request bodies.
 * RequestHeadParser::parse is called again with the whole received buffer each time more bytes
 * come in. It keeps scan positions so that each call resumes near where the last one stopped,
 * refuses a bad request line or a bare CR or LF as soon as it appears, and once the blank line has
 * arrived hands the head to read_head, which fills the RequestHead and settles framing, keep-alive
 * and 100-continue. Because those positions refer to one request's buffer, reset() must come
 * before the next request on a connection. ChunkedBodyDecoder is a byte-at-a-time state machine
 * that appends chunk data to the caller's body and reports how many input bytes it used.
 * split_absolute_target splits an absolute-form target into its authority and an origin-form path.
 */
#include "http/request_parser.h"

#include <algorithm>

namespace quor::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Content-Length values of up to 19 digits fit in 64 bits.
constexpr size_t kMaxLengthDigits = 19;

// The token characters of HTTP field names and methods: ASCII letters, digits and the listed
// punctuation.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

// Field values: visible ASCII, space, tab and bytes from 0x80 up; no other control bytes.
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); }

// ASCII-only lowering, so bytes from 0x80 up compare exactly and no locale is involved.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls visit(element) for each trimmed, non-empty element of a comma-separated list.
template <typename Visit>
void for_each_element(std::string_view list, Visit&& visit) {
  // An empty list, or one made only of commas and blanks, visits nothing; "a,,b" visits "a" and
  // "b".
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view element = trim_white(list.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Returns -1 for anything but a hex digit, which the chunk size state uses to tell digits from the
// size line's other bytes.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps the status and reason for the caller to answer with; every refusal in the head parser goes
// through here.
ParseState RequestHeadParser::fail(int status, std::string reason) {
  failure_ = ParseFailure{status, std::move(reason)};
  return ParseState::kFailed;
}

// Clears every scan position as well as the head, because they are offsets into the buffer of the
// request just finished.
void RequestHeadParser::reset() {
  skipped_ = 0;
  scanned_ = 0;
  line_scanned_ = 0;
  line_checked_ = false;
  line_ends_checked_ = 0;
  consumed_ = 0;
  head_ = RequestHead{};
  failure_ = ParseFailure{};
}

ParseState RequestHeadParser::parse(std::string_view input) {
  // Empty lines (CRLF pairs) before the request line are skipped, and the count is kept so that
  // later calls do not rescan them.
  size_t start = skipped_;
  while (input.size() - start >= 2 && input.compare(start, 2, kCrlf) == 0) start += 2;
  skipped_ = start;

  // Backing up 3 bytes finds a CRLFCRLF split across calls: if "\r\n\r" ended the last input and
  // "\n" starts the new bytes, the search begins at the first CR.
  const size_t search_from = std::max(start, scanned_ >= 3 ? scanned_ - 3 : 0);
  const size_t end = input.find(kHeadEnd, search_from);

  // The request line is checked as soon as it ends, before the rest of a head that may never
  // come. A line that ends past the head limit is refused for its size below, however the
  // bytes arrived.
  if (!line_checked_) {
    // Backing up 1 byte catches a CRLF whose CR ended the previous input.
    const size_t from = std::max(start, line_scanned_ >= 1 ? line_scanned_ - 1 : 0);
    const size_t line_end = input.find(kCrlf, from);
    line_scanned_ = input.size();
    // The line is parsed alone through read_head, and head_ is then cleared so that the full parse
    // later starts from nothing.
    if (line_end != std::string_view::npos && line_end + kCrlf.size() <= limits_.head_bytes) {
      const ParseState line = read_head(input.substr(start, line_end + kCrlf.size() - start));
      if (line == ParseState::kFailed) return line;
      head_ = RequestHead{};
      line_checked_ = true;
    }
  }

  // Every line of the head ends in CRLF. A lone CR or LF is refused as soon as it arrives: a
  // client that ends its lines with LF alone would otherwise wait for the head time-out. Only
  // the head is looked at (what follows its end is the body), and only within its limit.
  const size_t head_bytes = std::min(
      end == std::string_view::npos ? input.size() : end + kHeadEnd.size(), limits_.head_bytes);
  // Resumes after the line ends already checked, so each byte of the head is examined once over
  // all calls.
  size_t at = std::max(start, line_ends_checked_);
  while ((at = input.find_first_of("\r\n", at)) < head_bytes) {
    if (input[at] == '\n') return fail(400, "bare CR or LF in the request head");
    // A CR as the last byte in view is left unjudged, and line_ends_checked_ stops at it so the
    // next call looks at it again.
    if (at + 1 >= head_bytes) break;  // its LF may still come
    if (input[at + 1] != '\n') return fail(400, "bare CR or LF in the request head");
    at += 2;
  }
  // When no more CR or LF is found, find_first_of returns npos, and this caps the position at
  // head_bytes.
  line_ends_checked_ = std::min(at, head_bytes);

  if (end == std::string_view::npos) {
    scanned_ = input.size();
    // No end in sight and the buffer already at the limit: the head can only end past it, so it is
    // refused now.
    if (input.size() >= limits_.head_bytes) return fail(431, "request header fields too large");
    return ParseState::kIncomplete;
  }
  if (end + kHeadEnd.size() > limits_.head_bytes) {
    return fail(431, "request header fields too large");
  }
  consumed_ = end + kHeadEnd.size();
  // The text handed on stops after the last field line's CRLF, leaving out the blank line, while
  // consumed_ counts all four end bytes so that the body starts right after them.
  return read_head(input.substr(start, end + 2 - start));
}

// `head`: the request line and the field lines, each with its CRLF.
ParseState RequestHeadParser::read_head(std::string_view head) {
  // Cleared here as well because parse also calls this for the request line alone.
  head_ = RequestHead{};
  bool first = true;
  size_t content_lengths = 0;
  size_t hosts = 0;
  bool transfer_encoding = false;
  std::string codings;  // every Transfer-Encoding value, joined with commas
  bool close = false;
  bool keep_alive_token = false;
  bool continue_expected = false;

  while (!head.empty()) {
    const size_t eol = head.find(kCrlf);
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + kCrlf.size());
    // Lines are split at CRLF, so any CR or LF left inside a line is a bare one.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return fail(400, "bare CR or LF in the request head");
    }

    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return fail(400, "bad request line");
      const std::string_view method = line.substr(0, sp1);
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (!is_token(method)) return fail(400, "bad request line");
      if (target.empty() ||
          !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
        return fail(400, "bad request line");
      }
      // Only "HTTP/d.d" is taken; a major version other than 1 gets 505 rather than 400.
      if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
          version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return fail(400, "bad request line");
      }
      if (version[5] != '1') return fail(505, "HTTP version not supported");
      head_.method = std::string(method);
      head_.target = std::string(target);
      // Any minor version other than 0 is served as 1.1, so "HTTP/1.5" counts as 1.1.
      head_.minor_version = version[7] == '0' ? 0 : 1;
      continue;
    }

    // Also covers an empty field line, which parse's head-end search keeps out of the text passed
    // in.
    if (line.front() == ' ' || line.front() == '\t') return fail(400, "folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400, "header line without a colon");
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return fail(400, "bad header field name");
    const std::string_view value = trim_white(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return is_field_byte(static_cast<unsigned char>(c)); })) {
      return fail(400, "bad header field value");
    }
    // Checked before each field is stored, so a head holding limit+1 fields gets 431 at the last
    // one.
    if (head_.fields.size() >= limits_.header_fields) {
      return fail(431, "too many request header fields");
    }
    head_.fields.emplace_back(std::string(name), std::string(value));

    if (iequals(name, "content-length")) {
      if (++content_lengths > 1) return fail(400, "duplicate Content-Length");
      if (value.empty() || value.size() > kMaxLengthDigits ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(400, "bad Content-Length");
      }
      uint64_t length = 0;
      // Cannot overflow: the largest 19-digit value, 9999999999999999999, is below 2^64 (about
      // 1.8e19).
      for (const char c : value) length = length * 10 + static_cast<uint64_t>(c - '0');
      head_.content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
      transfer_encoding = true;
      if (!codings.empty()) codings += ',';
      // Values of several Transfer-Encoding fields are joined, so "gzip" in one field and
      // "chunked" in the next read as "gzip,chunked".
      codings += value;
    } else if (iequals(name, "host")) {
      if (++hosts > 1) return fail(400, "duplicate Host");
      head_.host = std::string(value);
    } else if (iequals(name, "connection")) {
      for_each_element(value, [&](std::string_view option) {
        if (iequals(option, "close")) close = true;
        if (iequals(option, "keep-alive")) keep_alive_token = true;
      });
    } else if (iequals(name, "expect")) {
      if (iequals(value, "100-continue")) continue_expected = true;
    }
  }

  // A body framed both ways is refused, and so is chunked in HTTP/1.0, rather than picking one
  // framing.
  if (transfer_encoding) {
    if (content_lengths > 0) return fail(400, "Content-Length with Transfer-Encoding");
    if (head_.minor_version == 0) return fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    std::vector<std::string_view> list;
    for_each_element(codings, [&](std::string_view coding) { list.push_back(coding); });
    if (list.empty() || !iequals(list.back(), "chunked")) {
      return fail(400, "Transfer-Encoding does not end in chunked");
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      if (iequals(list[i], "chunked")) return fail(400, "chunked applied twice");
    }
    // Only chunked by itself is decoded: "gzip, chunked" passes the checks above and gets 501,
    // while "chunked, gzip" gets 400.
    if (list.size() > 1) return fail(501, "unsupported transfer coding");
    head_.framing = BodyFraming::kChunked;
  } else if (content_lengths > 0) {
    head_.framing = BodyFraming::kLength;
  }
  // HTTP/1.1 keeps the connection unless "close" is sent; HTTP/1.0 keeps it only for "keep-alive"
  // without "close".
  head_.keep_alive = head_.minor_version == 1 ? !close : keep_alive_token && !close;
  head_.expect_continue = head_.minor_version == 1 && continue_expected;
  return ParseState::kComplete;
}

ParseState ChunkedBodyDecoder::fail(int status, std::string reason) {
  step_ = Step::kFailed;
  failure_ = ParseFailure{status, std::move(reason)};
  return ParseState::kFailed;
}

// Input bytes are taken only up to the end of the body, so with "0\r\n\r\nGET ..." consumed stops
// before "GET" and the next request stays in the buffer.
ParseState ChunkedBodyDecoder::feed(std::string_view input, std::string& body, size_t& consumed) {
  consumed = 0;
  // Once failed, the decoder stays failed and takes no more input.
  if (step_ == Step::kFailed) return ParseState::kFailed;
  size_t i = 0;
  while (i < input.size() && step_ != Step::kDone) {
    if (step_ == Step::kData) {
      // Chunk data is copied in whole runs, not byte by byte, and a chunk may span any number of
      // calls.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, input.size() - i));
      body.append(input.data() + i, take);
      i += take;
      chunk_left_ -= take;
      if (chunk_left_ == 0) step_ = Step::kDataCr;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(input[i++]);
    switch (step_) {
      case Step::kSize: {
        const int digit = hex_digit(c);
        if (digit >= 0) {
          // Every digit counts against the line limit, leading zeros included, so a size padded
          // with zeros is refused however small it is.
          if (++line_bytes_ > limits_.chunk_line_bytes) {
            return fail(400, "chunk size line too long");
          }
          chunk_size_ = chunk_size_ * 16 + static_cast<uint64_t>(digit);
          ++size_digits_;
          // Checked at every digit, so the size never overflows.
          if (chunk_size_ > body_limit_ - data_total_) {
            return fail(413, "Failed to buffer the request body: length limit exceeded");
          }
        } else if (size_digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          ++line_bytes_;
          step_ = Step::kExtension;
        } else if (size_digits_ > 0 && c == '\r') {
          step_ = Step::kSizeLf;
        } else {
          return fail(400, "bad chunk size");
        }
        break;
      }
      case Step::kExtension:
        if (c == '\r') {
          step_ = Step::kSizeLf;
        } else if (!is_field_byte(c)) {
          return fail(400, "bad chunk extension");
        } else if (++line_bytes_ > limits_.chunk_line_bytes) {
          return fail(400, "chunk size line too long");
        }
        break;
      case Step::kSizeLf:
        if (c != '\n') return fail(400, "bad chunk size line");
        // A size of zero ends the data and starts the trailer section.
        if (chunk_size_ == 0) {
          step_ = Step::kTrailerStart;
        } else {
          chunk_left_ = chunk_size_;
          // data_total_ grows when a size line is accepted, before its data arrives, so the limit
          // check on the next size covers every chunk so far.
          data_total_ += chunk_size_;
          step_ = Step::kData;
        }
        chunk_size_ = 0;
        size_digits_ = 0;
        line_bytes_ = 0;
        break;
      case Step::kDataCr:
        // The CRLF must follow right after the chunk's declared bytes; anything else means the
        // sender's data did not match its size.
        if (c != '\r') return fail(400, "chunk data longer than its size");
        step_ = Step::kDataLf;
        break;
      case Step::kDataLf:
        if (c != '\n') return fail(400, "chunk data longer than its size");
        step_ = Step::kSize;
        break;
      case Step::kTrailerStart:
        if (c == '\r') {
          step_ = Step::kFinalLf;
          break;
        }
        if (c == ' ' || c == '\t') return fail(400, "folded trailer line");
        trailer_colon_ = false;
        trailer_name_ = false;
        step_ = Step::kTrailer;
        // Stepping back makes the kTrailer state see this byte as the first of the line's name.
        --i;  // the byte begins the line
        break;
      case Step::kTrailer:
        if (c == '\r') {
          if (!trailer_colon_) return fail(400, "trailer line without a colon");
          step_ = Step::kTrailerLf;
          break;
        }
        // Trailer bytes, CRs and LFs left out, count against one total over all trailer lines; the
        // trailers are checked but not kept.
        if (++trailer_total_ > limits_.trailer_bytes) {
          return fail(431, "trailer fields too large");
        }
        if (trailer_colon_) {
          if (!is_field_byte(c)) return fail(400, "bad trailer field value");
        } else if (c == ':') {
          if (!trailer_name_) return fail(400, "bad trailer field name");
          trailer_colon_ = true;
        } else if (is_tchar(c)) {
          trailer_name_ = true;
        } else {
          return fail(400, "bad trailer field name");
        }
        break;
      case Step::kTrailerLf:
        if (c != '\n') return fail(400, "bare CR in a trailer line");
        step_ = Step::kTrailerStart;
        break;
      case Step::kFinalLf:
        if (c != '\n') return fail(400, "bad end of chunked body");
        step_ = Step::kDone;
        break;
      case Step::kData:
      case Step::kDone:
      case Step::kFailed:
        break;
    }
  }
  // On failure this return is skipped, so consumed stays 0.
  consumed = i;
  return step_ == Step::kDone ? ParseState::kComplete : ParseState::kIncomplete;
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  size_t scheme = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://")) scheme = 7;
  if (target.size() >= 8 && iequals(target.substr(0, 8), "https://")) scheme = 8;
  if (scheme == 0) return std::nullopt;
  const std::string_view rest = target.substr(scheme);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return std::nullopt;
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  AbsoluteTarget absolute;
  absolute.authority = authority;
  if (!tail.starts_with('/')) absolute.origin_form = '/';
  absolute.origin_form += tail;
  return absolute;
}

}  // namespace quor::http
