// The console's lines: how output is cut into lines, made printable and kept, and escaping;
// the host's own lines, each written whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "Say.h"
#include "TextEscape.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"

namespace halsim::detail {
namespace {

using Lines = std::vector<std::string>;

// Standard error on a socket that keeps each write a message of its own: the line comes as
// one, so that no other thread's output can fall inside it.
TEST(SayTest, WritesALineInOneWrite) {
  // Each recv on a SOCK_SEQPACKET socket returns one message, so a line written in parts would
  // give only its first part below and fail the comparison.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  // The duplicate keeps the real standard error reachable while descriptor 2 points at the socket.
  // It is put back before the checks, so whatever is written there later goes to the usual place.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pair[0], STDERR_FILENO), STDERR_FILENO);
  Say("halsim: replaying ", "a.jsonl", " (", 3, " writes)");
  dup2(saved, STDERR_FILENO);
  close(saved);
  char message[256];
  // The writing end is still open here, so a blocking recv would hang if Say had written nothing.
  // With MSG_DONTWAIT it returns -1 and the assertion below fails instead.
  const ssize_t got = recv(pair[1], message, sizeof message, MSG_DONTWAIT);
  close(pair[0]);
  close(pair[1]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(message, std::size_t(got)), "halsim: replaying a.jsonl (3 writes)\n");
}

TEST(TextTest, EscapingKeepsTextOnOneLineAndAwayFromTheTerminal) {
  struct Case {
    std::string text;
    std::string escaped;  // EscapeText
    std::string console;  // ConsoleText
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text", "plain text"},
      {"x\nrobot: forged", "x\\nrobot: forged", "x\\nrobot: forged"},
      {"\x1b]0;owned\a\x1b[2J", "\\u001b]0;owned\\u0007\\u001b[2J",
       "\\u001b]0;owned\\u0007\\u001b[2J"},
      {"a\tb\rc", "a\\tb\\rc", "a\tb\\rc"},
      {"C:\\path \"quoted\"", "C:\\\\path \\\"quoted\\\"", "C:\\path \"quoted\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96"},
      {"bad \xff byte", "bad \\xff byte", "bad \\xff byte"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \\xed\\xa0\\x80"},
      {"del \x7f c1 \xc2\x9b", "del \\u007f c1 \\u009b", "del \\u007f c1 \\u009b"},
      {"bidi \xe2\x80\xae", "bidi \\u202e", "bidi \\u202e"},
      {std::string("nul \0 byte", 10), "nul \\u0000 byte", "nul \\u0000 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeText(c.text), c.escaped);
    EXPECT_EQ(ConsoleText(c.text), c.console);
  }
}

TEST(TextTest, ACutNeverSplitsACharacter) {
  const std::string euro = "\xe2\x82\xac";
  // In "ab", euro, "cd" the euro sign takes bytes 2 to 4. Limits 3 and 4 therefore back up to 2,
  // while 5 is already a boundary.
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
      // text, limit, cut
      {"abcdef", 10, 6},
      {"abcdef", 3, 3},
      {"ab" + euro + "cd", 3, 2},  // the limit falls inside the euro sign
      {"ab" + euro + "cd", 4, 2},
      {"ab" + euro + "cd", 5, 5},          // just after it
      {"\x80\x80\x80\x80\x80\x80", 4, 4},  // no character to back up to
  };
  for (const auto& [text, limit, cut] : cases) {
    SCOPED_TRACE(::testing::Message() << text.size() << " bytes, limit " << limit);
    EXPECT_EQ(Utf8Cut(text, limit), cut);
  }
}

// A partial line waits per stream: "ab" is completed by "c" although "half of " came in between on
// the other stream. A line takes its place when its newline arrives, so the error line follows
// "windows". A carriage return is dropped just before the newline and escaped elsewhere. Output
// that itself begins with "[stderr]" has its bracket escaped, so it can't pass for a line of the
// error stream.
TEST(ConsoleLogTest, CutsWhatStreamsWriteIntoLines) {
  ConsoleLog log;
  log.Take(Stream::kOutput, "ab");
  log.Take(Stream::kError, "half of ");
  log.Take(Stream::kOutput, "c\nd");
  log.Take(Stream::kOutput, "\n\nwindows\r\n");
  log.Take(Stream::kError, "an error\n");
  log.Take(Stream::kOutput, "[stderr] not really\n");
  log.Take(Stream::kOutput, "control \x1b[2J and \xff\r in the middle\n");
  log.Take(Stream::kOutput, "no newline at the end");
  EXPECT_EQ(log.GetLines(),
            (Lines{"abc", "d", "", "windows", "[stderr] half of an error",
                   "\\u005bstderr] not really", "control \\u001b[2J and \\xff\\r in the middle"}));
  EXPECT_EQ(log.GetTotal(), 7u);
  // Finish turns the waiting text into a line, which raises the total from 7 to 8.
  log.Finish();
  EXPECT_EQ(log.GetLines().back(), "no newline at the end");
  EXPECT_EQ(log.GetTotal(), 8u);
}

TEST(ConsoleLogTest, ALongLineIsKeptInPiecesThatSplitNoCharacter) {
  const std::size_t limit = ConsoleLog::kMaxLineBytes;
  ConsoleLog log;
  log.Take(Stream::kOutput, std::string(limit, 'a') + "\n");  // exactly the limit: one line
  // The two-byte character would straddle the limit, so the first piece ends one byte short and
  // the character opens the next.
  log.Take(Stream::kOutput, std::string(limit - 1, 'b') + "\xc3\xa9" + "c\n");
  // The literal is in two parts because a hex escape takes in following hex digits, and "c" is
  // one.
  EXPECT_EQ(log.GetLines(), (Lines{std::string(limit, 'a'), std::string(limit - 1, 'b'),
                                   "\xc3\xa9"
                                   "c"}));

  // A megabyte without a newline, in chunks as a pipe gives them: pieces as it comes, never
  // more than a piece waiting.
  ConsoleLog flood;
  const std::string chunk(64 * 1024, 'x');
  // 16 chunks of 64 KiB are 1048576 bytes, or 1024 pieces of 1024 bytes. A full piece is held back
  // until more text or a newline shows whether the line ends there, so the newline below adds no
  // empty piece.
  for (int i = 0; i < 16; ++i) flood.Take(Stream::kOutput, chunk);
  EXPECT_EQ(flood.GetTotal(), 1023u) << "the last piece waits: the line may go on";
  flood.Take(Stream::kOutput, "\n");
  EXPECT_EQ(flood.GetTotal(), 1024u);
  for (const std::string& line : flood.GetLines()) EXPECT_LE(line.size(), limit);
}

TEST(ConsoleLogTest, KeepsTheLastLinesOldestFirst) {
  ConsoleLog log;
  const std::size_t count = ConsoleLog::kKeptLines + 123;
  for (std::size_t i = 0; i < count; ++i) log.Take(Stream::kOutput, std::to_string(i) + "\n");
  const Lines lines = log.GetLines();
  ASSERT_EQ(lines.size(), ConsoleLog::kKeptLines);
  EXPECT_EQ(lines.front(), "123");
  EXPECT_EQ(lines.back(), std::to_string(count - 1));
  EXPECT_EQ(log.GetTotal(), count);
}

TEST(ConsoleLogTest, PublishesTheLinesAndTheirTotalWhenThereIsNews) {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  ConsoleLog log;
  // The first call publishes even without lines, so the entries exist from the start; after that a
  // call returns true only if something was taken since.
  EXPECT_TRUE(log.Publish(instance)) << "the empty console at the start";
  EXPECT_EQ(*korvo::GetEntryValue(korvo::GetEntry(instance, ConsoleLog::kLinesKey)),
            *korvo::Value::MakeStringArray({}));
  EXPECT_FALSE(log.Publish(instance));
  // One chunk with two lines gives two entries, both with the prefix.
  log.Take(Stream::kError, "one\ntwo\n");
  EXPECT_TRUE(log.Publish(instance));
  EXPECT_EQ(*korvo::GetEntryValue(korvo::GetEntry(instance, ConsoleLog::kLinesKey)),
            *korvo::Value::MakeStringArray({"[stderr] one", "[stderr] two"}));
  EXPECT_EQ(*korvo::GetEntryValue(korvo::GetEntry(instance, ConsoleLog::kTotalKey)),
            *korvo::Value::MakeDouble(2));
  korvo::DestroyInstance(instance);
}

}  // namespace
}  // namespace halsim::detail
