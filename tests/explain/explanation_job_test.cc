/*
 * Tests for the helpers that pull text out of a tool call's JSON payload to describe the call, and
 * for the bounded queue that carries ExplanationJob values from a sender to a receiver. Payloads
 * are raw JSON literals parsed with the canonical reader, so each case shows the exact shape that
 * a helper accepts or refuses.
 */
#include "explain/explanation_job.h"

#include <gtest/gtest.h>

#include "canonical/json_reader.h"
#include "explain/explanation_queue.h"

namespace quor::explain {
namespace {

using canonical::Json;

// Every payload in these tests is valid JSON, so the reader's result is unwrapped directly without
// checking for an error.
Json parse(std::string_view text) {
  canonical::JsonReader reader(text);
  return reader.read_any().value();
}

// Per the cases: a blank candidate is skipped in favour of the next one, and a non-blank one is
// returned untrimmed. A diff fills only the new text and leaves the old text empty even when
// old_string is present. Nested arguments are not searched, and a payload that is not an object
// gives neither text.
TEST(ChangeTexts, PicksTheFirstNonBlankCandidates) {
  const struct {
    const char* payload;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
  } kCases[] = {
      {R"({"diff":"+x","old_string":"a"})", std::nullopt, "+x"},
      {R"({"old_string":"  ","old_str":"b","new_str":"c"})", "b", "c"},
      {R"({"content":" keep spaces "})", std::nullopt, " keep spaces "},
      {R"({"arguments":{"old_string":"a","new_string":"b"}})", std::nullopt, std::nullopt},
      {R"({"diff":"   ","new_string":"n"})", std::nullopt, "n"},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto [old_text, new_text] = change_texts(parse(c.payload));
    EXPECT_EQ(old_text, c.old_text) << c.payload;
    EXPECT_EQ(new_text, c.new_text) << c.payload;
  }
}

// An arguments member that is present but not an object, even null, yields no command instead of
// falling back to the top-level one. The command is trimmed, and a blank or non-string command
// gives none.
TEST(CommandFromPayload, ReadsThroughArguments) {
  const struct {
    const char* payload;
    std::optional<std::string> command;
  } kCases[] = {
      {R"({"arguments":{"command":"  ls -la  "}})", "ls -la"},
      {R"({"command":"make"})", "make"},
      {R"({"arguments":"x","command":"make"})", std::nullopt},
      {R"({"arguments":null,"command":"make"})", std::nullopt},
      {R"({"command":"   "})", std::nullopt},
      {R"({"command":5})", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(command_from_payload(parse(c.payload)), c.command) << c.payload;
  }
}

TEST(UiActionPhrase, VerbTargetAndTypedText) {
  // Blank target text falls through to the aria label, whose line feed becomes a space and whose
  // ends are trimmed.
  auto click = ui_action_phrase("left_click",
                                parse(R"({"target":{"text":"  ","aria_label":" Save\nfile "}})"));
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(click->verb, "clicked");
  EXPECT_EQ(click->target, "Save file");
  EXPECT_EQ(click->typed_text, std::nullopt);

  // Empty typed text comes back as an empty string, distinct from no typed text at all.
  auto typed = ui_action_phrase("type", parse(R"({"arguments":{"text":""}})"));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->verb, "typed into");
  EXPECT_EQ(typed->target, std::nullopt);
  EXPECT_EQ(typed->typed_text, "");

  // Action names match case-sensitively, and an unknown name gives no phrase at all.
  EXPECT_FALSE(ui_action_phrase("Left_click", parse("{}")).has_value());
  EXPECT_FALSE(ui_action_phrase("computer", parse("{}")).has_value());
  EXPECT_EQ(ui_action_phrase("zoom", parse("{}"))->verb, "looked at the screen");
}

TEST(ExplanationQueue, BoundedFifoThatDropsWhenFullOrClosed) {
  // Filling exactly to capacity must succeed, and the next send must fail at once instead of
  // waiting.
  auto [sender, receiver] = make_explanation_queue(kExplanationQueueCapacity);
  for (size_t i = 0; i < kExplanationQueueCapacity; ++i) {
    ExplanationJob job;
    job.attempt_id = "a" + std::to_string(i);
    EXPECT_TRUE(sender.try_send(std::move(job)));
  }
  ExplanationJob extra;
  extra.attempt_id = "dropped";
  EXPECT_FALSE(sender.try_send(std::move(extra)));
  for (size_t i = 0; i < kExplanationQueueCapacity; ++i) {
    EXPECT_EQ(receiver.recv()->attempt_id, "a" + std::to_string(i));
  }
  { ExplanationSender gone = std::move(sender); }
  EXPECT_FALSE(receiver.recv().has_value());  // closed once the sender is gone

  auto [sender2, receiver2] = make_explanation_queue(2);
  { ExplanationReceiver gone = std::move(receiver2); }
  EXPECT_FALSE(sender2.try_send(ExplanationJob{}));
}

}  // namespace
}  // namespace quor::explain
