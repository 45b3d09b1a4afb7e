/*
 * Pins down the exact text the command line prints for keys, values, changes and times. Tables of
 * cases run through the escaping functions and then through the line and JSON forms built from
 * entries, and results are compared as whole strings, so a change of one separator or digit fails.
 * Cases share no state and can run in any order. Expectations do not stop a test, so one run
 * reports each row that differs.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvo::cli {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, so that the row with a NUL inside keeps its full
  // length of 3.
  std::string text;
  std::string escaped;  // EscapeText
  std::string quoted;   // QuoteText
};

const EscapeCase kEscapeCases[] = {
    {"plain", "/sim/DS_CONTROL/mode/enabled?", "/sim/DS_CONTROL/mode/enabled?",
     "\"/sim/DS_CONTROL/mode/enabled?\""},
    {"other languages", "Größe 名前", "Größe 名前", "\"Größe 名前\""},
    {"forged line", "/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue",
     "/x\\n/sim/DS_CONTROL/mode/enabled?\\tboolean\\ttrue",
     "\"/x\\n/sim/DS_CONTROL/mode/enabled?\\tboolean\\ttrue\""},
    {"carriage return", "ok\rfake", "ok\\rfake", "\"ok\\rfake\""},
    {"terminal escape", "\x1b]0;owned\x07\x1b[2J", "\\u001b]0;owned\\u0007\\u001b[2J",
     "\"\\u001b]0;owned\\u0007\\u001b[2J\""},
    {"nul", std::string("a\0b", 3), "a\\u0000b", "\"a\\u0000b\""},
    {"delete", "a\x7f", "a\\u007f", "\"a\\u007f\""},
    {"C1 control sequence introducer",
     "a\xc2\x9b"
     "2J",
     "a\\u009b2J", "\"a\\u009b2J\""},
    {"bidirectional override",
     "abc\xe2\x80\xae"
     "fed",
     "abc\\u202efed", "\"abc\\u202efed\""},
    {"line separator",
     "a\xe2\x80\xa8"
     "b",
     "a\\u2028b", "\"a\\u2028b\""},
    {"backslash and quote", "a\\n\"b", "a\\\\n\"b", "\"a\\\\n\\\"b\""},
    {"byte that is not UTF-8",
     "a\xff"
     "b",
     "a\\xffb", "\"a\\ufffdb\""},
    {"truncated sequence", "a\xe2\x80", "a\\xe2\\x80", "\"a\\ufffd\\ufffd\""},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\""},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},
};

TEST(FormatTest, EscapesWhatCouldMisleadATerminalOrAScript) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeText(c.text), c.escaped);
    EXPECT_EQ(QuoteText(c.text), c.quoted);
  }
}

// Unescaped, this key would print as two lines, the second looking like a boolean entry of its
// own.
TEST(FormatTest, AHostileKeyOrValueStaysOnItsOwnLine) {
  const std::string key = "/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue";
  const auto value = Value::MakeString("v\n/y\tstring\t\"z\"\x1b[31m");
  for (const std::string& line : {EntryLine(key, *value), EntryJson(key, *value)}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  // The only raw tabs left are the two between the columns, so splitting at tabs still gives key,
  // type and value.
  EXPECT_EQ(EntryLine(key, *value),
            "/x\\n/sim/DS_CONTROL/mode/enabled?\\tboolean\\ttrue\tstring\t"
            "\"v\\n/y\\tstring\\t\\\"z\\\"\\u001b[31m\"");
  // The plain form has no quotes around it, so the inner quotes stay bare while control characters
  // are still escaped.
  EXPECT_EQ(PlainValue(*value), "v\\n/y\\tstring\\t\"z\"\\u001b[31m");
  EXPECT_EQ(DeletedLine(key), "/x\\n/sim/DS_CONTROL/mode/enabled?\\tboolean\\ttrue\tdeleted");
  EXPECT_EQ(DeletedJson(key).find('\n'), std::string::npos);
}

// JSON has no NaN or infinity, so these become strings there and inside arrays, but stay bare
// words as a single double in plain text and lines. Whole numbers keep plain digits up to at least
// 9007199254740991 (2^53 - 1), while 1e20 is printed with an exponent.
TEST(FormatTest, ValuesAsLinesAndJson) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::shared_ptr<Value> value;
    std::string plain;
    std::string line;
    std::string json;
  };
  const Case cases[] = {
      {Value::MakeBoolean(true), "true", "/k\tboolean\ttrue",
       R"({"key":"/k","type":"boolean","value":true})"},
      {Value::MakeDouble(50), "50", "/k\tdouble\t50", R"({"key":"/k","type":"double","value":50})"},
      {Value::MakeDouble(-0.1), "-0.1", "/k\tdouble\t-0.1",
       R"({"key":"/k","type":"double","value":-0.1})"},
      // Whole numbers in plain digits, as a shell computes with them.
      {Value::MakeDouble(100000), "100000", "/k\tdouble\t100000",
       R"({"key":"/k","type":"double","value":100000})"},
      {Value::MakeDouble(-9007199254740991), "-9007199254740991", "/k\tdouble\t-9007199254740991",
       R"({"key":"/k","type":"double","value":-9007199254740991})"},
      {Value::MakeDouble(1e20), "1e+20", "/k\tdouble\t1e+20",
       R"({"key":"/k","type":"double","value":1e+20})"},
      {Value::MakeDouble(1.5e-7), "1.5e-07", "/k\tdouble\t1.5e-07",
       R"({"key":"/k","type":"double","value":1.5e-07})"},
      {Value::MakeDouble(kNaN), "NaN", "/k\tdouble\tNaN",
       R"({"key":"/k","type":"double","value":"NaN"})"},
      {Value::MakeDouble(-kInf), "-Infinity", "/k\tdouble\t-Infinity",
       R"({"key":"/k","type":"double","value":"-Infinity"})"},
      {Value::MakeString("hello world"), "hello world", "/k\tstring\t\"hello world\"",
       R"({"key":"/k","type":"string","value":"hello world"})"},
      {Value::MakeBooleanArray({true, false}), "[true,false]", "/k\tboolean[]\t[true,false]",
       R"({"key":"/k","type":"boolean[]","value":[true,false]})"},
      {Value::MakeDoubleArray({0.5, kNaN, 3, 2e5}), R"([0.5,"NaN",3,200000])",
       "/k\tdouble[]\t[0.5,\"NaN\",3,200000]",
       R"({"key":"/k","type":"double[]","value":[0.5,"NaN",3,200000]})"},
      {Value::MakeStringArray({"a b", "c\nd"}), R"(["a b","c\nd"])",
       "/k\tstring[]\t[\"a b\",\"c\\nd\"]",
       R"({"key":"/k","type":"string[]","value":["a b","c\nd"]})"},
      {Value::MakeDoubleArray({}), "[]", "/k\tdouble[]\t[]",
       R"({"key":"/k","type":"double[]","value":[]})"},
  };
  for (const auto& c : cases) {
    // The expected line differs in each row, so it also serves to name the failing one.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(PlainValue(*c.value), c.plain);
    EXPECT_EQ(EntryLine("/k", *c.value), c.line);
    EXPECT_EQ(EntryJson("/k", *c.value), c.json);
  }
}

TEST(FormatTest, TimesInUtcToTheMillisecond) {
  // 1769882645 whole seconds after the Unix epoch is 18:04:05 on that day, and the remaining 123
  // ms become the fraction.
  const std::chrono::system_clock::time_point time{std::chrono::milliseconds(1769882645123)};
  EXPECT_EQ(FormatTime(time), "2026-01-31T18:04:05.123Z");
  // A time adds a column in front and a first JSON member; without one, both are left out
  // entirely.
  EXPECT_EQ(EntryLine("/k", *Value::MakeBoolean(false), time),
            "2026-01-31T18:04:05.123Z\t/k\tboolean\tfalse");
  EXPECT_EQ(EntryJson("/k", *Value::MakeBoolean(false), time),
            R"({"time":"2026-01-31T18:04:05.123Z","key":"/k","type":"boolean","value":false})");
  // A deletion has two columns after the time where an entry has three, so a string value
  // "deleted" cannot be taken for one.
  EXPECT_EQ(DeletedLine("/k", time), "2026-01-31T18:04:05.123Z\t/k\tdeleted");
  EXPECT_EQ(DeletedJson("/k", time),
            R"({"time":"2026-01-31T18:04:05.123Z","key":"/k","deleted":true})");
  EXPECT_EQ(DeletedJson("/k"), R"({"key":"/k","deleted":true})");
}

}  // namespace
}  // namespace korvo::cli
