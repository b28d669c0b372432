/*
 * Tests computer_use_target, which pulls a clicked element's description from a tool input's
 * "target" object, or from arguments.target when the input has none. It returns a lowercased label
 * and a field_hints string. is_committing_label and is_payment_card_field then judge those two
 * strings. The label decides whether a click commits, by substring matches on committing and safe
 * words. The hints decide whether a field takes card data.
 */
#include "govern/computer_use.h"

#include <gtest/gtest.h>

#include <string_view>

#include "test_json.h"

namespace quor::govern {
namespace {

using testing::parse_json;

TEST(ComputerUseTarget, LabelsAndWhetherTheyCommit) {
  struct Case {
    std::string_view input;
    std::string_view label;
    bool commits;
  };
  // Each case gives the input, the label expected from it and whether that label commits.
  const Case cases[] = {
      {R"({"target":{"text":"Place Order"}})", "place order", true},
      {R"({"target":{"text":"Cancel order"}})", "cancel order", false},
      {R"({"target":{"text":"Go back"}})", "go back", false},
      {R"({"target":{"text":"Review order"}})", "review order", false},
      {R"({"target":{"text":"Submit review"}})", "submit review", false},
      // Safe words match inside longer words.
      {R"({"target":{"text":"Add credit card"}})", "add credit card", false},
      {R"({"target":{"text":"Backup now"}})", "backup now", false},
      {R"({"target":{"text":"Clearance sale"}})", "clearance sale", false},
      // Committing words too; "pay " needs its blank.
      {R"({"target":{"text":"Buyer details"}})", "buyer details", true},
      {R"({"target":{"text":"Payment details"}})", "payment details", false},
      {R"({"target":{"text":"Pay now"}})", "pay now", true},
      {R"({"target":{"text":"Pay $20"}})", "pay $20", true},
      {R"({"target":{"aria_label":"Delete repository"}})", "delete repository", true},
      // Empty labels never commit.
      {R"({"target":{"text":"   "}})", "", false},
      {R"({"target":{"name":"buy"}})", "", false},
      {R"({"target":{}})", "", false},
      {R"({"target":"Place order"})", "", false},
      // Absent members keep their separating blanks.
      {R"({"target":{"text":"Confirm","value":"Pay"}})", "confirm   pay", false},
      {R"({"target":{"text":"Pay","value":"Now"}})", "pay   now", true},
      {R"({"target":{"text":5,"title":"Publish"}})", "publish", true},
      // Unicode white space is trimmed; only ASCII letters are lower-cased.
      {"{\"target\":{\"text\":\"\\u00a0BUY\\u3000\"}}", "buy", true},
      // "ÉDIT" does not become the safe word "edit".
      {"{\"target\":{\"text\":\"\u00c9DIT THEN BUY\"}}", "\u00c9dit then buy", true},
      // Found under arguments; the input's own target comes first.
      {R"({"arguments":{"target":{"text":"Checkout"}}})", "checkout", true},
      {R"({"target":{"text":"Back"},"arguments":{"target":{"text":"Buy"}}})", "back", false},
  };
  for (const Case& c : cases) {
    const auto target = computer_use_target(parse_json(c.input));
    ASSERT_TRUE(target.has_value()) << c.input;
    EXPECT_EQ(target->label, c.label) << c.input;
    EXPECT_EQ(is_committing_label(*target), c.commits) << c.input;
  }
}

TEST(ComputerUseTarget, PaymentCardFields) {
  struct Case {
    std::string_view input;
    std::string_view field_hints;
    bool payment;
  };
  // field_hints holds four slots joined by single blanks: autocomplete, name, id, input_type. For
  // example, "  cardnumber " puts the lowercased id in the third slot. The card decision reads
  // only these hints, so a "Card number" text does not count and a "Cancel" text does not block
  // "cc-number".
  const Case cases[] = {
      {R"({"target":{"autocomplete":"cc-exp-month"}})", "cc-exp-month   ", true},
      {R"({"target":{"name":"billing-cvv"}})", " billing-cvv  ", true},
      {R"({"target":{"id":"CardNumber"}})", "  cardnumber ", true},
      {R"({"target":{"autocomplete":"cc-number","text":"Cancel"}})", "cc-number   ", true},
      {R"({"target":{"input_type":"password"}})", "   password", false},
      {R"({"target":{"text":"Card number"}})", "   ", false},
      {R"({"target":null})", "   ", false},
  };
  for (const Case& c : cases) {
    const auto target = computer_use_target(parse_json(c.input));
    ASSERT_TRUE(target.has_value()) << c.input;
    EXPECT_EQ(target->field_hints, c.field_hints) << c.input;
    EXPECT_EQ(is_payment_card_field(*target), c.payment) << c.input;
  }
}

TEST(ComputerUseTarget, AbsentTarget) {
  // A missing or non-object arguments, a non-object input, and the key "Target", whose case does
  // not match, all give no target. A null target, by contrast, gives an empty one.
  for (std::string_view input : {R"({})", R"({"arguments":{}})", R"({"arguments":"target"})",
                                 R"(["target"])", R"("target")", R"({"Target":{"text":"Buy"}})"}) {
    EXPECT_FALSE(computer_use_target(parse_json(input)).has_value()) << input;
  }
}

}  // namespace
}  // namespace quor::govern
