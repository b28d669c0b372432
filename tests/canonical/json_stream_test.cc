/*
 * Tests JsonStream, which appends JSON to a caller's string as calls arrive: containers, keys,
 * scalars, raw text, whole Json values and text added through value_text, with commas placed
 * between siblings. Each case starts from a non-empty string to show that output is appended, not
 * replaced. The flush tests use the form taking a piece size and a sink. flush offers the buffered
 * text only once it holds a piece, the sink may consume any of it, and what remains stays in the
 * buffer.
 */
#include "canonical/json_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "canonical/json_writer.h"

namespace quor::canonical {
namespace {

// Pairs a name shown on failure with the calls to make and the exact text expected after the
// prefix.
struct Case {
  const char* name;
  std::function<void(JsonStream&)> write;
  std::string text;
};

TEST(JsonStream, WritesEachShapeWithItsCommas) {
  const std::vector<Case> cases = {
      {"empty object", [](JsonStream& j) { j.begin_object().end_object(); }, "{}"},
      {"empty array", [](JsonStream& j) { j.begin_array().end_array(); }, "[]"},
      {"keys keep the order they come in",
       [](JsonStream& j) { j.begin_object().key("b").number(1).key("a").number(2).end_object(); },
       R"({"b":1,"a":2})"},
      {"scalars in a list",
       [](JsonStream& j) {
         // The uint64 and int64 limits are written exactly, and an empty string as "".
         j.begin_array()
             .number(0)
             .number(-7)
             .number(std::numeric_limits<uint64_t>::max())
             .number(std::numeric_limits<int64_t>::min())
             .boolean(true)
             .boolean(false)
             .null()
             .string("")
             .end_array();
       },
       R"([0,-7,18446744073709551615,-9223372036854775808,true,false,null,""])"},
      {"a small unsigned integer is a number, not a character",
       [](JsonStream& j) { j.begin_array().number(uint8_t{65}).number(int8_t{-1}).end_array(); },
       "[65,-1]"},
      {"a comma after every closed container",
       [](JsonStream& j) {
         // Closing a container must leave the stream ready for a comma before the next sibling, at
         // every depth.
         j.begin_array().begin_array().end_array().begin_array().number(1);
         j.begin_array().number(2).end_array().end_array();
         j.begin_object().key("k").begin_array().begin_object().end_object().end_array();
         j.key("l").begin_object().end_object().end_object().end_array();
       },
       R"([[],[1,[2]],{"k":[{}],"l":{}}])"},
      {"empty containers as members",
       [](JsonStream& j) {
         j.begin_object().key("a").begin_object().end_object();
         j.key("b").begin_array().end_array().key("c").null().end_object();
       },
       R"({"a":{},"b":[],"c":null})"},
      {"keys and texts escaped",
       [](JsonStream& j) {
         j.begin_object().key("q\"k\\").string("line\nbreak\ttab\x01").key("\x1f").string("é");
         j.end_object();
       },
       "{\"q\\\"k\\\\\":\"line\\nbreak\\ttab\\u0001\",\"\\u001f\":\"é\"}"},
      {"invalid UTF-8 replaced", [](JsonStream& j) { j.begin_array().string("a\xFF").end_array(); },
       "[\"a\xEF\xBF\xBD\"]"},
      {"doubles as append_double writes them",
       [](JsonStream& j) {
         // The doubles follow the layout pinned by format_double's cases, including -0.0 and null
         // for non-finite values.
         j.begin_array().number(1.0).number(0.25).number(1e16).number(1e-6).number(-0.0);
         j.number(std::nan("")).number(std::numeric_limits<double>::infinity()).end_array();
       },
       "[1.0,0.25,1e+16,1e-6,-0.0,null,null]"},
      {"raw values copied as they are",
       [](JsonStream& j) {
         // Raw text goes in unchanged, spacing included, yet still gets a comma before it like any
         // other value.
         j.begin_object().key("r").raw(R"({"z":1, "a" : [ 2 ]})").key("s").number(2);
         j.key("l").begin_array().raw("true").raw(R"("x")").end_array().end_object();
       },
       R"({"r":{"z":1, "a" : [ 2 ]},"s":2,"l":[true,"x"]})"},
      {"a Json value compact with sorted keys, inside a streamed order",
       [](JsonStream& j) {
         // value() sorts the Json's own keys ("a" before "b"), while the streamed keys "z" then
         // "a" keep call order.
         j.begin_object().key("z").value(Json{{"b", Json::array({true, 1.5})}, {"a", 1}});
         j.key("a").value(Json()).end_object();
       },
       R"({"z":{"a":1,"b":[true,1.5]},"a":null})"},
      {"a value appended by a writer of its own",
       [](JsonStream& j) {
         j.begin_array();
         // value_text hands back the buffer with the separating comma already placed, so "12" and
         // "{}" come out as two array items.
         j.value_text() += "12";
         j.value_text() += "{}";
         j.string("x").end_array();
       },
       R"([12,{},"x"])"},
      {"top-level scalar", [](JsonStream& j) { j.string("only"); }, R"("only")"},
  };
  for (const Case& c : cases) {
    // The prefix must survive, proving the stream only appends.
    std::string out = "prefix:";
    JsonStream json(out);
    c.write(json);
    EXPECT_EQ(out, "prefix:" + c.text) << c.name;
  }
}

TEST(JsonStream, ValueWritesWhatAppendJsonValueWrites) {
  const Json value = Json::parse(
      R"({"b":[1,-2,3.5,"t\u0000",null,{}],"a":{"y":false,"x":[[]]},"":18446744073709551615})");
  std::string streamed;
  JsonStream(streamed).value(value);
  EXPECT_EQ(streamed, to_compact_json(value));
  EXPECT_EQ(
      streamed,
      R"({"":18446744073709551615,"a":{"x":[[]],"y":false},"b":[1,-2,3.5,"t\u0000",null,{}]})");
}

// A document of `rows` texts, flushed after each.
void write_rows(JsonStream& json, int rows) {
  // Flushing between rows must not lose the comma before the next row.
  json.begin_object().key("rows").begin_array();
  for (int i = 0; i < rows; ++i) {
    json.string("row " + std::to_string(i));
    json.flush();
  }
  json.end_array().key("n").number(rows).end_object();
}

TEST(JsonStream, FlushHandsTheTextToTheSinkInPieces) {
  std::string whole;
  JsonStream plain(whole);
  write_rows(plain, 40);

  constexpr size_t kPiece = 32;
  std::vector<std::string> pieces;
  std::string buffer;
  // The sink takes the whole offered text and clears it, so each piece holds what accumulated
  // since the last hand-off.
  JsonStream json(buffer, kPiece, [&](std::string& text) {
    pieces.push_back(text);
    text.clear();
  });
  write_rows(json, 40);
  ASSERT_GT(pieces.size(), 4u);
  std::string joined;
  for (const std::string& piece : pieces) {
    // flush offers text only at 32 bytes or more, and one row adds at most `,"row 39"`, 9 bytes,
    // so each piece stays under 48.
    EXPECT_GE(piece.size(), kPiece);
    // At most a row past the piece size: the sink is offered the text at every flush.
    EXPECT_LT(piece.size(), kPiece + 16);
    joined += piece;
  }
  // What the last flush left stays in the buffer for the caller; the commas across a flush
  // are kept.
  EXPECT_EQ(joined + buffer, whole);
  EXPECT_FALSE(buffer.empty());
}

TEST(JsonStream, FlushOffersTheTextOnlyOnceItHoldsAPiece) {
  std::string buffer;
  std::vector<size_t> offered;
  // A sink that takes nothing: the text grows and is offered again at the next flush.
  JsonStream json(buffer, 10, [&](std::string& text) { offered.push_back(text.size()); });
  json.begin_array().string("abc");
  json.flush();
  EXPECT_TRUE(offered.empty());
  json.string("defgh");
  json.flush();
  json.number(1);
  json.flush();
  json.end_array();
  EXPECT_EQ(offered, (std::vector<size_t>{14, 16}));
  EXPECT_EQ(buffer, R"(["abc","defgh",1])");

  std::string out;
  // Without a sink, flush hands nothing off and all text stays in the caller's string.
  JsonStream no_sink(out);
  no_sink.begin_array().string(std::string(100, 'x'));
  no_sink.flush();
  no_sink.end_array();
  EXPECT_EQ(out, "[\"" + std::string(100, 'x') + "\"]");
}

}  // namespace
}  // namespace quor::canonical
