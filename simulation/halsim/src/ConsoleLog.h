// The console: a program's standard output and standard error cut into lines, made printable,
// and the most recent of them kept to be published under /halsim/console/.
//
//   /halsim/console/lines  string[]  the last kKeptLines lines, oldest first
//   /halsim/console/total  double    lines so far, so a client can tell how many it missed
//
// A line of standard error starts with kErrorMark; a line of standard output that would start
// with it has its "[" escaped (\u005b), so the mark tells the streams apart. Lines are escaped
// as ConsoleText says (control characters but the tab, and bytes that are not UTF-8); one
// trailing carriage return is dropped. A line longer than kMaxLineBytes is kept in pieces of
// at most that many bytes, cut between characters, so that output without a newline needs no
// more memory than that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Korvo.h"

namespace halsim::detail {

enum class Stream { kOutput, kError };

class ConsoleLog {
 public:
  static constexpr std::size_t kKeptLines = 500;
  static constexpr std::size_t kMaxLineBytes = 1024;
  static constexpr std::string_view kErrorMark = "[stderr] ";
  static constexpr std::string_view kLinesKey = "/halsim/console/lines";
  static constexpr std::string_view kTotalKey = "/halsim/console/total";

  // Takes what `stream` wrote: each complete line is kept, the rest waits for its newline.
  void Take(Stream stream, std::string_view bytes);
  // The streams ended: what waits for a newline is kept as a line.
  void Finish();

  std::uint64_t GetTotal() const { return m_total; }
  // The kept lines, oldest first.
  std::vector<std::string> GetLines() const;

  // Writes the lines and the total into `instance` and flushes, if lines came since the last
  // call (or at the first); returns whether it wrote.
  bool Publish(korvo::InstanceHandle instance);
  bool HasNews() const { return m_news; }

 private:
  void Keep(Stream stream, std::string_view line);

  std::string m_pending[2];
  // A ring of kKeptLines lines; m_next is where the next one goes once it is full.
  std::vector<std::string> m_ring;
  std::size_t m_next = 0;
  std::uint64_t m_total = 0;
  bool m_news = true;
};

}  // namespace halsim::detail
