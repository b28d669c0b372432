#include "govern/detectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "govern/detectors_detail.h"
#include "govern/pattern.h"
#include "govern/pattern_detail.h"

namespace quor::govern {
namespace {

// 24 pairwise different letters and digits: entropy log2(24) ~ 4.585.
constexpr std::string_view kDistinct24 = "aB3dE5gH7jK9mN1pQ2rS4tU6";
// A one-pixel PNG in Base64 (94 characters, entropy ~4.34): flagged on its own.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
    "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg";
// A SHA-512 digest in Base64, as a subresource-integrity value carries it (entropy ~5.3).
constexpr std::string_view kSha512Base64 =
    "v2kDEe57lecTulaDIuNTPy3Ry4gLGJ6Z1O3vE1krgXZNrsQ+LFTGHVxVjcXPs17LhbZVGedAJv8XZ1tvj5FvSg";
// The 64 characters of Base64, twice: a long token of entropy 6.
const std::string kBase64Twice =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(Patterns, AllCompileAndMatchTheirExamples) {
  struct Case {
    const CompiledPattern& pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {ssn_pattern(), "ssn 123-45-6789.", true},
      {ssn_pattern(), "1123-45-6789", false},
      {ssn_pattern(), "123-45-67890", false},
      // Unicode digits are digits: Arabic-Indic.
      {ssn_pattern(), "\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
       true},
      {medical_id_pattern(), "MRN: 12345678", true},
      {medical_id_pattern(), "Patient-ID #ab12", true},
      {medical_id_pattern(), "member_id=XY-99", true},
      {medical_id_pattern(), "memberid 123", false},
      {fhir_resource_pattern(), R"({"resourceType": "Observation"})", true},
      {fhir_resource_pattern(), R"("RESOURCETYPE" :	"claim")", true},
      {fhir_resource_pattern(), R"("resourceType":"Bundle")", false},
      {hl7_header_pattern(), "MSH|^~\\&|EPIC|", true},
      {hl7_header_pattern(), "msh|^~\\&|", false},
      {aws_access_key_pattern(), "key=AKIAIOSFODNN7EXAMPLE;", true},
      {aws_access_key_pattern(), "AKIAIOSFODNN7EXAMPL", false},
      {aws_access_key_pattern(), "AKIAIOSFODNN7EXAMPLEX", false},
      {aws_access_key_pattern(), "akiaIOSFODNN7EXAMPLE", false},
      // Word characters are letters, marks, decimal digits and connector punctuation: a
      // combining accent continues the word, a superscript two does not.
      {aws_access_key_pattern(), "AKIAIOSFODNN7EXAMPLE\xCC\x81", false},
      {aws_access_key_pattern(), "AKIAIOSFODNN7EXAMPLE\xC2\xB2", true},
      {aws_access_key_pattern(), "AKIAIOSFODNN7EXAMPLE\xE2\x80\xBF", false},
      {private_key_pattern(), "-----BEGIN PRIVATE KEY-----", true},
      {private_key_pattern(), "x-----BEGIN RSA PRIVATE KEY-----\nMII", true},
      {private_key_pattern(), "-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {private_key_pattern(), "-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {private_key_pattern(), "-----BEGIN PGP PRIVATE KEY-----", false},
      {private_key_pattern(), "-----BEGIN PUBLIC KEY-----", false},
      {private_key_pattern(), "-----begin private key-----", false},
      {github_token_pattern(), "ghp_abcdefghij0123456789", true},
      {github_token_pattern(), "token ghs_ABCDEFGHIJKLMNOPQRSTUVWXYZ.", true},
      {github_token_pattern(), "ghp_abcdefghij012345678", false},
      {github_token_pattern(), "gha_abcdefghij0123456789", false},
      {github_token_pattern(), "xghp_abcdefghij0123456789", false},
      {slack_token_pattern(), "xoxb-1234567890", true},
      {slack_token_pattern(), "xoxp-12-34-56-78-90ab", true},
      {slack_token_pattern(), "xoxb-123456789", false},
      {slack_token_pattern(), "xoxc-1234567890", false},
      {stripe_key_pattern(), "sk_live_abcdefghij", true},
      {stripe_key_pattern(), "rk_test_0123456789", true},
      {stripe_key_pattern(), "whsec_abcdefghij", true},
      {stripe_key_pattern(), "sk_prod_abcdefghij", false},
      {stripe_key_pattern(), "pk_live_abcdefghijklmnop", false},
      {stripe_key_pattern(), "sk_live_abcdefghi", false},
      {secret_assignment_pattern(), "password: abcdefgh12345678", true},
      {secret_assignment_pattern(), "password: abcdefgh1234567", false},
      {secret_assignment_pattern(), "API-KEY = 'abcdefghijklmnop'", true},
      {secret_assignment_pattern(), "Access_Key=\"a/b+c_d.e-f01234567\"", true},
      {secret_assignment_pattern(), "mytoken=abcdefghijklmnop", false},
      {secret_assignment_pattern(), "passwords=abcdefghijklmnop", false},
      // A quoted key, as JSON and YAML write it.
      {secret_assignment_pattern(), R"("password": "abcdefgh12345678")", true},
      {secret_assignment_pattern(), R"('api_key': 'abcdefgh12345678')", true},
      {secret_assignment_pattern(), R"("password": "abcdefgh1234567")", false},
      {secret_assignment_pattern(), R"("passwords": "abcdefgh12345678")", false},
      // The keyword as the last component of an upper-case name joined by "_".
      {secret_assignment_pattern(), "DB_PASSWORD=abcdefgh12345678", true},
      {secret_assignment_pattern(), "export OPENAI_API_KEY=sk-abcdefgh12345678", true},
      {secret_assignment_pattern(), "AWS_SECRET_ACCESS_KEY: abcdefgh12345678", true},
      {secret_assignment_pattern(), R"({"GITHUB_TOKEN": "abcdefgh12345678"})", true},
      {secret_assignment_pattern(), "DB_PASSWORD=abcdefgh1234567", false},
      {secret_assignment_pattern(), "DB_PASSWORD_FILE=abcdefgh12345678", false},
      {secret_assignment_pattern(), "DBPASSWORD=abcdefgh12345678", false},
      {secret_assignment_pattern(), "db_password=abcdefgh12345678", false},
      {secret_assignment_pattern(), "Db_Password=abcdefgh12345678", false},
      // U+00A0 is white space.
      {secret_assignment_pattern(),
       "token\xC2\xA0:\xC2\xA0"
       "abcdefghijklmnop",
       true},
      {card_number_pattern(), "4111111111111111", true},
      {card_number_pattern(), "4111 1111 1111 1111", true},
      {card_number_pattern(), "411111111111", false},
      {card_number_pattern(), "41111111111111111111", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pattern.matches(c.text), c.matches) << c.pattern.text() << " on " << c.text;
  }
}

TEST(Patterns, PinnedLengthsAndEngineRewrite) {
  EXPECT_EQ(kPrivateKeyPattern.size(), 63u);
  EXPECT_EQ(kStripeKeyPattern.size(), 71u);
  // A boundary that begins an alternative keeps the literal first; the others are general.
  const std::string engine = engine_pattern_text(kStripeKeyPattern);
  EXPECT_TRUE(engine.starts_with("(?<!")) << engine;
  EXPECT_NE(engine.find("|(?<![\\p{Alphabetic}"), std::string::npos) << engine;
  EXPECT_EQ(engine_pattern_text(R"([\b\s]x)"), R"([\b\p{White_Space}]x)");
  EXPECT_EQ(engine_pattern_text(kHl7HeaderPattern), kHl7HeaderPattern);
}

TEST(ContainsSecret, Table) {
  struct Case {
    std::string text;
    bool secret;
  };
  const Case cases[] = {
      {"", false},
      {" \n\t ", false},
      {"\xC2\xA0\xE3\x80\x80", false},
      {"plain words and a short id abc123", false},
      {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"use ghp_abcdefghij0123456789 here", true},
      {"xoxb-1234567890", true},
      {"sk_live_abcdefghij", true},
      {"password: abcdefgh12345678", true},
      {"password: abcdefgh1234567", false},
      {R"({"password": "abcdefgh12345678"})", true},
      {"DB_PASSWORD=abcdefgh12345678", true},
      {"OPENAI_API_KEY=abcdefgh12345678", true},
      {"DB_PASSWORD=abcdefgh1234567", false},
      // Ordinary code: identifiers of letters alone, however varied.
      {"export function convertMarkdownToHtmlWithPlugins(src) {}", false},
      {"const user = getUserAccountByEmailAndPassword(email, password);", false},
      {"export function convertMarkdownToHtmlWithPlugins2(src) {}", true},
      // Inline data and integrity hashes are public.
      {"<img src=\"data:image/png;base64," + std::string(kPngBase64) + "\">", false},
      {"<img src=\"" + std::string(kPngBase64) + "\">", true},
      {"<script integrity=\"sha512-" + std::string(kSha512Base64) + "\"></script>", false},
      {"<script integrity=\"" + std::string(kSha512Base64) + "\"></script>", true},
      // Entropy.
      {std::string(kDistinct24), true},
      {"abcdefghijklabcdefghijkl", false},
      {std::string(kDistinct24.substr(1)), false},
      {kBase64Twice, true},
      {kBase64Twice + "A", false},
      {"/opt/" + std::string(kDistinct24), false},
      {std::string(kDistinct24) + ".JSON", false},
      {"abcdefgh/ijklmnop/qrstuvwxyz", false},
      {"ABCDEFGH/IJKLMNOP/QRSTUVWX12", true},
      {"pk_live_" + std::string(kDistinct24), false},
      {"pk_test_" + kBase64Twice.substr(0, 100), false},
      // Card numbers.
      {"card 4111111111111111", true},
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"4111111111111112", false},
      {"41111111111111111111", false},
      {"411111111111", false},
      {"4111  1111 1111 1111", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_secret(c.text), c.secret) << c.text;
}

TEST(HighEntropyToken, ThresholdsAndSkips) {
  EXPECT_NEAR(shannon_entropy(kDistinct24), std::log2(24.0), 1e-12);
  EXPECT_NEAR(shannon_entropy("abcdefghijklabcdefghijkl"), std::log2(12.0), 1e-12);
  EXPECT_DOUBLE_EQ(shannon_entropy("aaaa"), 0.0);
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {std::string(kDistinct24), true},
      {"x=" + std::string(kDistinct24) + ";", true},
      // Non-ASCII characters separate tokens.
      {"\xC3\xA9" + std::string(kDistinct24) + "\xC3\xA9", true},
      {kBase64Twice.substr(0, 128), true},
      {kBase64Twice.substr(0, 127) + "AB", false},
      {"/" + std::string(kDistinct24) + "/x", false},
      // One slash and an upper-case piece: neither an absolute nor a relative path.
      {"/ABCDEFGHIJKLMNOPQRSTUVWX", true},
      {"/" + std::string(kDistinct24), false},
      {std::string(kDistinct24) + ".Md", false},
      {"src/" + std::string(kDistinct24), false},
      {"SRC/" + std::string("ABCDEFGHIJKLMNOPQRSTUV"), true},
      {"src/+" + std::string(kDistinct24), true},
      {"pk_live_" + std::string(kDistinct24), false},
      {"sk_live_" + std::string(kDistinct24), true},
      // Names of letters alone are code: camelCase, snake_case, member paths, kebab-case.
      {"convertMarkdownToHtmlWithPlugins", false},
      {"get_User_Account_By_Email_And_Password", false},
      {"this.convertMarkdownToHtmlWithPlugins", false},
      {"abcdefghijklmnopqrstuvwxyzABCDEF", false},
      {"abcdefghijklmnopqrstuvwxyz-ABCDEF", false},
      // A digit or a "+" makes it a candidate again.
      {"convertMarkdownToHtmlWithPlugins2", true},
      {"abcdefghijklmnopqrstuvwxyz+ABCDEF", true},
      // Subresource-integrity values; only the three digest names are known.
      {"sha256-" + std::string(kSha512Base64.substr(0, 43)), false},
      {"sha384-" + std::string(kSha512Base64.substr(0, 64)), false},
      {"sha512-" + std::string(kSha512Base64), false},
      {"sha1-" + std::string(kSha512Base64.substr(0, 27)), true},
      {"SHA512-" + std::string(kSha512Base64), true},
      {std::string(kSha512Base64), true},
      // The data of a data: URI, whatever its header.
      {"data:image/png;base64," + std::string(kPngBase64), false},
      {"url(DATA:image/svg+xml;charset=utf-8;base64," + std::string(kPngBase64) + ")", false},
      {"'data:," + std::string(kPngBase64) + "'", false},
      {"src=data:image/png;base64," + std::string(kPngBase64), false},
      // Not a data: URI: another scheme, a blank in the header, no comma, a later token.
      {"xdata:image/png;base64," + std::string(kPngBase64), true},
      {"data:image/png; base64," + std::string(kPngBase64), true},
      {"data:image/png;base64;" + std::string(kPngBase64), true},
      {"data:image/png;base64,x=" + std::string(kPngBase64), true},
      {"data:" + std::string(300, 'a') + "," + std::string(kPngBase64), true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_high_entropy_token(c.text), c.found) << c.text;
}

TEST(CardNumber, LuhnAndMatches) {
  EXPECT_TRUE(luhn_valid("4111111111111111"));
  EXPECT_TRUE(luhn_valid("79927398713"));
  EXPECT_FALSE(luhn_valid("79927398710"));
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"4111111111111111", true},
      {"x 5500 0000 0000 0004 y", true},
      {"4111111111111112", false},
      // 20 digits in a row hold no match, even when Luhn-valid.
      {"04111111111111111111", false},
      // Two blanks split the run; each part is judged alone.
      {"4111111111111111  1234", true},
      {"1234  4111111111111111", true},
      // A later match is found after an invalid one.
      {"4111111111111112 then 4111111111111111", true},
      // Arabic-Indic digits are admitted by the pattern but not counted.
      {"\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1"
       "\xD9\xA1\xD9\xA1",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_card_number(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace quor::govern

namespace quor::govern {
namespace {

// A search never gives up early on long text: a secret after ~490 KB of filler built to make
// each pattern work hard is still found, on ASCII text and on text that needs the Unicode engine.
TEST(ContainsSecret, FindsSecretsAtTheEndOfLongHostileText) {
  const std::string fillers[] = {"1 ",
                                 "1-",
                                 "token ",
                                 "password= ",
                                 "AKIA ",
                                 "ghp_ ",
                                 "\xC3\xA9"
                                 "1 ",
                                 "\xD9\xA1 ",
                                 "a/b/c "};
  const std::string secrets[] = {"AKIAIOSFODNN7EXAMPLE", "password: abcdefgh12345678",
                                 "4111 1111 1111 1111", std::string(kDistinct24)};
  for (const std::string& filler : fillers) {
    std::string prefix;
    while (prefix.size() < 490'000) prefix += filler;
    prefix += "\n";
    EXPECT_FALSE(contains_secret(prefix)) << filler;
    for (const std::string& secret : secrets) {
      EXPECT_TRUE(contains_secret(prefix + secret)) << filler << " then " << secret;
    }
  }
}

}  // namespace
}  // namespace quor::govern
