// A recording of what clients wrote into a table service and when: JSON lines, each a
// complete line of its own so that a recording cut short by a crash loses at most its last
// line. The first line is the header:
//   {"format":"korvo-recording","version":1,"clock":"manual"}
// then one line per write, the protocol's set message (docs/protocol.md) with the time it took
// effect, in nanoseconds from the start of the recording:
//   {"time_ns":15000000000,"op":"set","key":"/sim/DS_CONTROL/mode/enabled?","type":"boolean","value":true}
// and, when the recording was ended rather than cut short, a last line with its end:
//   {"time_ns":151000000000,"end":true}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::server {

inline constexpr std::string_view kRecordingFormat = "korvo-recording";
// The version written, and the newest read.
inline constexpr int kRecordingVersion = 1;

// `clock` names the clock the times were taken on ("real" or "manual").
KORVO_API std::string EncodeRecordingHeader(std::string_view clock);
KORVO_API std::string EncodeRecordedWrite(std::int64_t timeNs, const EntryUpdate& entry);
KORVO_API std::string EncodeRecordingEnd(std::int64_t timeNs);

struct RecordingLine {
  enum class Kind { kHeader, kWrite, kEnd, kInvalid };
  Kind kind = Kind::kInvalid;
  std::int64_t timeNs = 0;  // a write's or the end's
  EntryUpdate entry;        // a write's
  std::string clock;        // the header's
  std::string error;        // why a line is kInvalid
};

// Reads one line (without its newline). A header of another format or of a newer version, a
// time that is not a whole number from 0 to 2^63 - 1, and a write that is not one valid
// entry are kInvalid, with the reason.
KORVO_API RecordingLine ParseRecordingLine(std::string_view text);

// One write of a recording read whole, or a line that cannot be read, which a replay
// reports when its turn comes.
struct RecordedWrite {
  std::size_t line = 0;  // in the file, from 1
  std::int64_t timeNs = 0;
  EntryUpdate entry;
  std::string error;  // why the line cannot be read
};

struct Recording {
  std::string clock;  // the header's
  // In order of time: a line whose time comes before the one before it takes that one's, as
  // does a line that cannot be read.
  std::vector<RecordedWrite> writes;
  // The time the recording ended, if it was ended rather than cut short.
  std::optional<std::int64_t> endNs;
  // The number of a last line without its newline that does not read, cut short by a host
  // killed while writing it, and left out; 0 if there is none. A last line that reads whole
  // without its newline is kept.
  std::size_t cutShort = 0;
};

// Reads a whole recording; nothing, with the reason in `error` ("line 1: not a recording's
// header (...)"), when it does not begin with a recording's header.
KORVO_API std::optional<Recording> ParseRecording(std::string_view text, std::string& error);

// The longest recording read: a whole match's is a few MiB at most.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{256} << 20;

// Reads the recording in the file at `path` whole; nothing, with the reason in `error`, when it
// cannot be read, is not a regular file (a FIFO or a device, whose reading may never end), is
// longer than kMaxRecordingBytes, or is not a recording (ParseRecording).
KORVO_API std::optional<Recording> ReadRecordingFile(const std::string& path, std::string& error);

}  // namespace korvo::server
