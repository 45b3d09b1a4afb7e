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

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace korvo::server
