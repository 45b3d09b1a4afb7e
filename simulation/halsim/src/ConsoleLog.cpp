/*
 * Joins chunks of two byte streams into lines and holds the latest ones for publishing. Take()
 * gathers an unfinished line in a buffer per stream, and Keep() is the one way into the ring that
 * both streams share, so lines stand in the order in which they were completed. Publish() sends
 * the whole ring each time, not just the additions. Nothing here locks, so calls on one object
 * must not overlap.
 */
#include "ConsoleLog.h"

#include "TextEscape.h"
#include "korvo/Instance.h"

namespace halsim::detail {

void ConsoleLog::Take(Stream stream, std::string_view bytes) {
  std::string& pending = m_pending[static_cast<int>(stream)];
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    std::string_view part = bytes.substr(0, newline);
    // A line that outgrows the limit is kept in pieces; one byte past it shows whether the
    // cut would split a character.
    while (pending.size() + part.size() > kMaxLineBytes) {
      // The loop's condition makes part at least room bytes long, so pending reaches 1025 bytes
      // here. Of 3000 ASCII bytes without a newline, two pieces of 1024 are kept and 952 bytes
      // stay pending.
      const std::size_t room = kMaxLineBytes + 1 - pending.size();
      pending.append(part.substr(0, room));
      part.remove_prefix(std::min(room, part.size()));
      const std::size_t cut = Utf8Cut(pending, kMaxLineBytes);
      Keep(stream, std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
    pending.append(part);
    if (newline == std::string_view::npos) return;
    Keep(stream, pending);
    pending.clear();
    bytes.remove_prefix(newline + 1);
  }
}

void ConsoleLog::Finish() {
  for (Stream stream : {Stream::kOutput, Stream::kError}) {
    std::string& pending = m_pending[static_cast<int>(stream)];
    if (!pending.empty()) Keep(stream, pending);
    pending.clear();
  }
}

void ConsoleLog::Keep(Stream stream, std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string* slot;
  if (m_ring.size() < kKeptLines) {
    slot = &m_ring.emplace_back();
  } else {
    slot = &m_ring[m_next];
    // Stays 0 until the ring is full and then points at the oldest line; GetLines() relies on
    // both.
    m_next = (m_next + 1) % kKeptLines;
  }
  slot->clear();
  if (stream == Stream::kError) {
    slot->append(kErrorMark);
  } else if (line.starts_with(kErrorMark)) {
    slot->append("\\u005b");
    line.remove_prefix(1);
  }
  AppendConsoleText(*slot, line);
  ++m_total;
  m_news = true;
}

std::vector<std::string> ConsoleLog::GetLines() const {
  std::vector<std::string> lines;
  lines.reserve(m_ring.size());
  for (std::size_t i = 0; i < m_ring.size(); ++i) {
    lines.push_back(m_ring[(m_next + i) % m_ring.size()]);
  }
  return lines;
}

bool ConsoleLog::Publish(korvo::InstanceHandle instance) {
  if (!m_news) return false;
  m_news = false;
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, kLinesKey),
                           korvo::Value::MakeStringArray(GetLines()));
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, kTotalKey),
                           korvo::Value::MakeDouble(static_cast<double>(m_total)));
  korvo::Flush(instance);
  return true;
}

}  // namespace halsim::detail
