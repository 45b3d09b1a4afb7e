// Recordings: every kind of value reads back as it was written, the header and end lines, and
// the lines a reader refuses, each with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvo/server/Recording.h"

namespace korvo::server {
namespace {

using Kind = RecordingLine::Kind;

TEST(RecordingTest, EveryValueReadsBackAsWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<EntryUpdate> writes = {
      {"/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(true)},
      {"/sim/DS_CONTROL/alliance/station", Value::MakeDouble(0.1 + 0.2)},
      {"/sim/x", Value::MakeDouble(-infinity)},
      {"/sim/MATCH/command", Value::MakeString("start \"now\"\n\u00e9")},
      {"/sim/DS_CONTROL/joystick/0/buttons", Value::MakeBooleanArray({true, false})},
      {"/sim/DS_CONTROL/joystick/0/axes", Value::MakeDoubleArray({-1, 1e-300, nan, infinity})},
      {"/sim/names", Value::MakeStringArray({"", "a,b"})},
      {"/sim/DS_CONTROL/joystick/0/povs", Value::MakeDoubleArray({})},
  };
  std::int64_t time = 0;
  for (const EntryUpdate& write : writes) {
    SCOPED_TRACE(write.key);
    time = time * 7 + 1'000'000'007;
    const std::string text = EncodeRecordedWrite(time, write);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "a write is one line";
    const RecordingLine line = ParseRecordingLine(text);
    ASSERT_EQ(line.kind, Kind::kWrite) << line.error;
    EXPECT_EQ(line.timeNs, time);
    EXPECT_EQ(line.entry.key, write.key);
    EXPECT_EQ(*line.entry.value, *write.value);
  }
}

TEST(RecordingTest, HeaderAndEndLines) {
  const RecordingLine header = ParseRecordingLine(EncodeRecordingHeader("manual"));
  ASSERT_EQ(header.kind, Kind::kHeader) << header.error;
  EXPECT_EQ(header.clock, "manual");
  const RecordingLine end = ParseRecordingLine(EncodeRecordingEnd(151'000'000'000));
  ASSERT_EQ(end.kind, Kind::kEnd) << end.error;
  EXPECT_EQ(end.timeNs, 151'000'000'000);
  // The largest time there is reads too.
  EXPECT_EQ(ParseRecordingLine(EncodeRecordingEnd(std::numeric_limits<std::int64_t>::max())).kind,
            Kind::kEnd);
}

TEST(RecordingTest, RefusedLinesSayWhy) {
  struct Case {
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "not valid JSON"},
      {"{\"time_ns\":1,", "not valid JSON"},
      {"[1]", "a JSON object"},
      {"{\"format\":\"other\",\"version\":1}", "not a recording"},
      {"{\"format\":\"korvo-recording\"}", "needs a \"version\""},
      {"{\"format\":\"korvo-recording\",\"version\":2}", "version 2 is newer"},
      {"{\"format\":\"korvo-recording\",\"version\":0.5}", "needs a \"version\""},
      {"{\"op\":\"set\",\"key\":\"/a\",\"value\":1}", "needs a \"time_ns\""},
      {"{\"time_ns\":-1,\"op\":\"set\",\"key\":\"/a\",\"value\":1}", "whole number"},
      {"{\"time_ns\":1.5,\"op\":\"set\",\"key\":\"/a\",\"value\":1}", "whole number"},
      {"{\"time_ns\":9223372036854775808,\"op\":\"set\",\"key\":\"/a\",\"value\":1}",
       "whole number"},
      {"{\"time_ns\":\"1\",\"op\":\"set\",\"key\":\"/a\",\"value\":1}", "whole number"},
      {"{\"time_ns\":1,\"end\":false}", "\"end\" must be true"},
      {"{\"time_ns\":1,\"op\":\"set\",\"key\":\"a\",\"value\":1}", "invalid key"},
      {"{\"time_ns\":1,\"op\":\"set\",\"key\":\"/a\",\"type\":\"boolean\",\"value\":1}",
       "does not fit type boolean"},
      {"{\"time_ns\":1,\"op\":\"subscribe\",\"prefixes\":[\"/\"]}", "one set of one entry"},
      {"{\"time_ns\":1,\"op\":\"set\",\"entries\":[]}", "one set of one entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RecordingLine line = ParseRecordingLine(c.line);
    EXPECT_EQ(line.kind, Kind::kInvalid);
    EXPECT_NE(line.error.find(c.reason), std::string::npos) << line.error;
  }
}

// A whole recording: its writes in order of time, what cannot be read kept in its place, the
// end and nothing after it, a last line cut short left out and one whole without its newline
// kept; a file without a header is none.
TEST(RecordingTest, AWholeRecordingReadsInOrder) {
  const EntryUpdate station{"/sim/DS_CONTROL/alliance/station", Value::MakeDouble(2)};
  const std::string text = EncodeRecordingHeader("real") + "\n" +
                           EncodeRecordedWrite(3000, station) + "\n\n" +  // a blank line
                           EncodeRecordedWrite(1000, station) + "\n" +    // out of order
                           "{not json\n" + EncodeRecordingHeader("real") + "\n" +
                           EncodeRecordingEnd(5000) + "\n" + "{\"time_ns\":6000,\"op\"";
  std::string error;
  const std::optional<Recording> recording = ParseRecording(text, error);
  ASSERT_TRUE(recording) << error;
  EXPECT_EQ(recording->clock, "real");
  ASSERT_EQ(recording->writes.size(), 4u);
  const std::vector<std::tuple<std::size_t, std::int64_t, bool>> expected = {
      {2, 3000, true}, {4, 3000, true}, {5, 3000, false}, {6, 3000, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [line, time, readable] = expected[i];
    EXPECT_EQ(recording->writes[i].line, line);
    EXPECT_EQ(recording->writes[i].timeNs, time);
    EXPECT_EQ(recording->writes[i].error.empty(), readable) << recording->writes[i].error;
  }
  EXPECT_EQ(recording->writes[3].error, "a second header");
  EXPECT_EQ(recording->endNs, 5000);
  EXPECT_EQ(recording->cutShort, 8u);

  // Nothing comes after the end: a line that does is refused in its place, the end kept.
  const std::optional<Recording> ended = ParseRecording(
      EncodeRecordingHeader("manual") + "\n" + EncodeRecordingEnd(5000) + "\n" +
          EncodeRecordedWrite(6000, station) + "\n" + EncodeRecordingEnd(7000) + "\n",
      error);
  ASSERT_TRUE(ended) << error;
  ASSERT_EQ(ended->writes.size(), 2u);
  for (const RecordedWrite& after : ended->writes) {
    EXPECT_EQ(after.error, "a line after the recording's end");
  }
  EXPECT_EQ(ended->writes[0].line, 3u);
  EXPECT_EQ(ended->endNs, 5000);

  // A last line that reads whole but lacks its newline (a file written by a script) is kept:
  // the write, the end, or the header of a recording of nothing.
  const std::string header = EncodeRecordingHeader("manual") + "\n";
  for (const auto& [unended, writes, end] :
       std::vector<std::tuple<std::string, std::size_t, std::optional<std::int64_t>>>{
           {header + EncodeRecordedWrite(1000, station), 1, std::nullopt},
           {header + EncodeRecordedWrite(1000, station) + "\n" + EncodeRecordingEnd(5000), 1, 5000},
           {EncodeRecordingHeader("manual"), 0, std::nullopt}}) {
    SCOPED_TRACE(unended);
    const std::optional<Recording> read = ParseRecording(unended, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->writes.size(), writes);
    EXPECT_EQ(read->endNs, end);
    EXPECT_EQ(read->cutShort, 0u);
  }

  for (const std::string& none :
       {std::string(), EncodeRecordedWrite(0, station) + "\n", std::string("\n\n")}) {
    EXPECT_FALSE(ParseRecording(none, error)) << none;
    EXPECT_NE(error.find("not a recording"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace korvo::server
