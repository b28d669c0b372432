// The detectors use faster equivalents of their plain algorithms (one-pass word search,
// look-ahead token scan, SWAR lower-casing, a byte-mode regex engine for ASCII text). These
// tests compare each with the plain algorithm on many pseudo-random texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "govern/detectors.h"
#include "govern/detectors_detail.h"
#include "govern/needle_set.h"
#include "govern/pattern.h"
#include "govern/pattern_detail.h"
#include "govern/text_util.h"

namespace quor::govern {
namespace {

// Texts over a small alphabet that makes the interesting cases frequent: token characters,
// separators, upper-case letters, digits with blanks and hyphens, a few non-ASCII characters.
std::vector<std::string> random_texts(size_t count, size_t max_length, uint32_t seed) {
  static const std::vector<std::string> kPieces = [] {
    std::vector<std::string> pieces = {
        "a",        "b",           "Q",        "Z",        "7",
        "0",        "/",           "+",        "-",        ".",
        "_",        " ",           "\n",       ":",        "=",
        "\"",       "(",           "K",        "e",        "y",
        "P",        "h",           "I",        "\xC3\xA9", "\xE2\x80\xBF",
        "\xCC\x81", "\xD9\xA3",    "\xC2\xA0", "\xFF",     "\u2014",
        "\u3000",   "\U0001F600",  "\u2500",   "\u017F",   "\u212A",
        "4111",     "AKIA",        "phi",      "key",      "passw",
        "member",   "resourceType"};
    // The contexts that the entropy test and the secret assignments look at.
    for (const char* piece : {",", "data:", ";base64,", "sha512-", "DB_PASSWORD", "'"}) {
      pieces.push_back(piece);
    }
    return pieces;
  }();
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (size_t t = 0; t < count; ++t) {
    std::string text;
    const size_t length = rng() % max_length;
    while (text.size() < length) {
      // Long runs of one piece make long tokens appear.
      const std::string& piece = kPieces[rng() % kPieces.size()];
      const size_t repeat = rng() % 8 == 0 ? 1 + rng() % 40 : 1;
      for (size_t r = 0; r < repeat; ++r) text += piece;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// The plain algorithm: split at every separator, examine every token.
bool literal_high_entropy(std::string_view text) {
  const auto is_token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == '_';
  };
  struct Token {
    size_t begin;
    std::string text;
  };
  std::vector<Token> tokens(1, Token{0, ""});
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_token(text[i])) {
      tokens.back().text += text[i];
    } else {
      tokens.push_back(Token{i + 1, ""});
    }
  }
  for (const Token& token : tokens) {
    const size_t n = token.text.size();
    // Reuse the public function on a single token: it holds no separator.
    if (n >= 24 && n <= 128 && has_high_entropy_token(token.text) &&
        !is_data_uri_data(text, token.begin)) {
      return true;
    }
  }
  return false;
}

TEST(FastPaths, EntropyScanAgreesWithSplitting) {
  for (const std::string& text : random_texts(3000, 400, 1)) {
    EXPECT_EQ(has_high_entropy_token(text), literal_high_entropy(text)) << text;
  }
}

TEST(FastPaths, NeedleSetAgreesWithFind) {
  const std::vector<std::string_view> needles = {
      "key", "passw", "phi:", " phi ", "member", "\"resourcetype\"", "ab", "zz"};
  const NeedleSet set({"key", "passw", "phi:", " phi ", "member", "\"resourcetype\"", "ab", "zz"});
  for (const std::string& text : random_texts(3000, 300, 2)) {
    const std::string lower = ascii_lower_copy(text);
    uint32_t expected = 0;
    for (size_t i = 0; i < needles.size(); ++i) {
      if (lower.find(needles[i]) != std::string::npos) expected |= 1u << i;
    }
    EXPECT_EQ(set.find_all(text), expected) << text;
  }
}

TEST(FastPaths, LowerCaseAndAsciiTestAgreeWithBytewise) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  std::vector<std::string> texts = random_texts(500, 100, 3);
  texts.push_back(all_bytes + all_bytes.substr(3));
  for (const std::string& text : texts) {
    std::string expected = text;
    bool ascii = true;
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      ascii &= static_cast<uint8_t>(c) < 0x80;
    }
    EXPECT_EQ(ascii_lower_copy(text), expected);
    EXPECT_EQ(is_ascii(text), ascii);
  }
}

// The byte engine, on the text or on its neutralised copy, finds exactly the matches of the
// Unicode engine.
TEST(FastPaths, ByteEngineAgreesWithUnicodeEngine) {
  const CompiledPattern* patterns[] = {&ssn_pattern(),
                                       &medical_id_pattern(),
                                       &fhir_resource_pattern(),
                                       &hl7_header_pattern(),
                                       &aws_access_key_pattern(),
                                       &private_key_pattern(),
                                       &github_token_pattern(),
                                       &slack_token_pattern(),
                                       &stripe_key_pattern(),
                                       &secret_assignment_pattern(),
                                       &card_number_pattern()};
  std::vector<std::string> texts = random_texts(2000, 200, 4);
  const std::string seeds[] = {
      "x 123-45-6789 y MRN: 1234 \"resourceType\": \"Claim\" MSH|^~\\&",
      "AKIAIOSFODNN7EXAMPLE -----BEGIN EC PRIVATE KEY----- ghp_abcdefghij0123456789",
      "xoxb-1234567890 sk_live_abcdefghij password=abcdefghijklmnop 4111 1111 1111 1111",
      // Non-ASCII white space around assignments and JSON members.
      "token\u00A0=\u3000abcdefghijklmnop \"resourceType\"\u00A0:\"Patient\"",
      // Neutral characters (em dash, emoji, box drawing) next to matches.
      "\u2014AKIAIOSFODNN7EXAMPLE\u2014 \U0001F600123-45-6789\u2500",
      // Case partners of s and k, and a mark after a key.
      "\xC5\xBF"
      "ecret=abcdefghijklmnopq pa\xC5\xBF"
      "sword: abcdefghijklmnop "
      "api_\xE2\x84\xAA"
      "ey=abcdefghijklmnop AKIAIOSFODNN7EXAMPLE\xCC\x81",
  };
  texts.insert(texts.end(), std::begin(seeds), std::end(seeds));
  size_t byte_engine_texts = 0;
  for (const std::string& text : texts) {
    const SearchText automatic(text);
    const SearchText unicode = unicode_search_text(text);
    byte_engine_texts += automatic.engine() == SearchText::Engine::kByte;
    for (const CompiledPattern* pattern : patterns) {
      size_t from = 0;
      while (from <= text.size()) {
        const auto a = pattern->find(automatic, from);
        const auto u = pattern->find(unicode, from);
        ASSERT_EQ(a.has_value(), u.has_value()) << pattern->text() << " in " << text;
        if (!a) break;
        EXPECT_EQ(a->begin, u->begin) << pattern->text() << " in " << text;
        EXPECT_EQ(a->end, u->end) << pattern->text() << " in " << text;
        from = a->end > from ? a->end : from + 1;
      }
    }
  }
  // Both engines were exercised.
  EXPECT_GT(byte_engine_texts, 100u);
  EXPECT_LT(byte_engine_texts, texts.size() - 100);
}

TEST(FastPaths, EngineChoice) {
  struct Case {
    std::string_view text;
    SearchText::Engine engine;
  };
  const Case cases[] = {
      {"plain ascii", SearchText::Engine::kByte},
      {"em \u2014 dash, \u201Cquotes\u201D, \U0001F600", SearchText::Engine::kByte},
      {"nbsp\u00A0and ideographic\u3000space", SearchText::Engine::kByte},
      {"caf\xC3\xA9", SearchText::Engine::kUnicode},
      {"\xD9\xA3", SearchText::Engine::kUnicode},
      {"a\xCC\x81", SearchText::Engine::kUnicode},
      {"zero\u200Djoiner", SearchText::Engine::kUnicode},
      {"under\u203Ftie", SearchText::Engine::kUnicode},
      {"ill\xFF"
       "formed",
       SearchText::Engine::kUnicode},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchText(c.text).engine(), c.engine) << c.text;
  const std::string text = "a\u2014b\u00A0c";
  EXPECT_EQ(SearchText(text).byte_subject(),
            "a\x01\x01\x01"
            "b\x0B\x0B"
            "c");
}

}  // namespace
}  // namespace quor::govern
