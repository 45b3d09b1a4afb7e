#include "korvo/server/Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <span>

#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

namespace json = boost::json;

// The time of a line: a whole number of nanoseconds, at least 0.
bool ReadTime(const json::object& line, std::int64_t& time, std::string& error) {
  const json::value* value = line.if_contains("time_ns");
  if (value == nullptr) {
    error = "a line needs a \"time_ns\"";
    return false;
  }
  if (value->is_int64() && value->get_int64() >= 0) {
    time = value->get_int64();
    return true;
  }
  error = "\"time_ns\" must be a whole number of nanoseconds from 0 to 9223372036854775807";
  return false;
}

// A line longer than this is no line of a recording: a set message is at most 64 KiB.
constexpr std::size_t kMaxLineBytes = 1 << 20;

RecordingLine Invalid(std::string error) {
  RecordingLine line;
  line.error = std::move(error);
  return line;
}

}  // namespace

std::string EncodeRecordingHeader(std::string_view clock) {
  return "{\"format\":" + QuoteJson(kRecordingFormat) +
         ",\"version\":" + std::to_string(kRecordingVersion) + ",\"clock\":" + QuoteJson(clock) +
         "}";
}

std::string EncodeRecordedWrite(std::int64_t timeNs, const EntryUpdate& entry) {
  // The set message with the time before its members: {"time_ns":T,"op":"set",...}.
  const std::string set = EncodeSet(std::span(&entry, 1));
  return "{\"time_ns\":" + std::to_string(timeNs) + "," + set.substr(1);
}

std::string EncodeRecordingEnd(std::int64_t timeNs) {
  return "{\"time_ns\":" + std::to_string(timeNs) + ",\"end\":true}";
}

RecordingLine ParseRecordingLine(std::string_view text) {
  boost::system::error_code ec;
  const json::value document = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Invalid("not valid JSON: " + ec.message());
  const json::object* object = document.if_object();
  if (object == nullptr) return Invalid("a line must be a JSON object");

  RecordingLine line;
  if (const json::value* format = object->if_contains("format")) {
    if (!format->is_string() || format->get_string() != kRecordingFormat) {
      return Invalid("not a recording: the format is not \"" + std::string(kRecordingFormat) +
                     "\"");
    }
    const json::value* version = object->if_contains("version");
    if (version == nullptr || !version->is_int64() || version->get_int64() < 1) {
      return Invalid("the header needs a \"version\", a whole number from 1");
    }
    if (version->get_int64() > kRecordingVersion) {
      return Invalid("version " + std::to_string(version->get_int64()) +
                     " is newer than this program reads (" + std::to_string(kRecordingVersion) +
                     ")");
    }
    const json::value* clock = object->if_contains("clock");
    line.clock = clock != nullptr && clock->is_string() ? std::string(clock->get_string()) : "";
    line.kind = RecordingLine::Kind::kHeader;
    return line;
  }
  std::string error;
  if (!ReadTime(*object, line.timeNs, error)) return Invalid(error);
  if (const json::value* end = object->if_contains("end")) {
    if (!end->is_bool() || !end->get_bool()) return Invalid("\"end\" must be true");
    line.kind = RecordingLine::Kind::kEnd;
    return line;
  }
  // The rest is a set message, read as the server reads a client's: its numbers exactly.
  ClientMessage set = ParseClientMessage(text);
  if (!set.error.empty()) return Invalid(set.error);
  if (set.op != ClientMessage::Op::kSet || set.entries.size() != 1) {
    return Invalid("a write is one set of one entry");
  }
  line.entry = std::move(set.entries.front());
  line.kind = RecordingLine::Kind::kWrite;
  return line;
}

std::optional<Recording> ParseRecording(std::string_view text, std::string& error) {
  Recording recording;
  std::int64_t lastTime = 0;
  std::size_t number = 0;
  bool header = false;
  bool ended = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    ++number;
    const bool last = newline == std::string_view::npos;
    const std::string_view line = text.substr(start, last ? text.size() - start : newline - start);
    start = last ? text.size() : newline + 1;
    if (line.empty()) continue;
    const RecordingLine read = line.size() > kMaxLineBytes
                                   ? Invalid("the line is longer than 1 MiB")
                                   : ParseRecordingLine(line);
    // A last line without its newline that does not read is the one a host killed while
    // writing it left cut short; one that reads whole merely lacks the newline (a recording
    // written by a script or an editor) and is kept.
    if (last && read.kind == RecordingLine::Kind::kInvalid) {
      recording.cutShort = number;
      break;
    }
    if (!header) {
      if (read.kind != RecordingLine::Kind::kHeader) {
        error = "line " + std::to_string(number) + ": not a recording's header" +
                (read.error.empty() ? "" : " (" + read.error + ")");
        return std::nullopt;
      }
      header = true;
      recording.clock = read.clock;
      continue;
    }
    // The end is the recording's last line: what follows it was never part of the run.
    if (ended) {
      recording.writes.push_back({number, lastTime, {}, "a line after the recording's end"});
      continue;
    }
    switch (read.kind) {
      case RecordingLine::Kind::kWrite:
        lastTime = std::max(lastTime, read.timeNs);
        recording.writes.push_back({number, lastTime, read.entry, {}});
        break;
      case RecordingLine::Kind::kEnd:
        recording.endNs = std::max(lastTime, read.timeNs);
        ended = true;
        break;
      case RecordingLine::Kind::kHeader:
        recording.writes.push_back({number, lastTime, {}, "a second header"});
        break;
      case RecordingLine::Kind::kInvalid:
        recording.writes.push_back({number, lastTime, {}, read.error});
        break;
    }
  }
  if (!header) {
    error = "empty: not a recording";
    return std::nullopt;
  }
  return recording;
}

std::optional<Recording> ReadRecordingFile(const std::string& path, std::string& error) {
  // Opened without blocking, so that a FIFO with no writer is refused rather than waited for.
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
  } else if (std::size_t(status.st_size) > kMaxRecordingBytes) {
    error = "longer than " + std::to_string(kMaxRecordingBytes >> 20) + " MiB: not a recording";
  } else {
    // Read to its end, and no further than the limit should the file grow meanwhile.
    text.resize(std::size_t(status.st_size));
    std::size_t done = 0;
    while (error.empty()) {
      if (done == text.size()) {
        if (text.size() > kMaxRecordingBytes) {
          error =
              "longer than " + std::to_string(kMaxRecordingBytes >> 20) + " MiB: not a recording";
          break;
        }
        text.resize(std::min(kMaxRecordingBytes + 1, text.size() + 65536));
      }
      const ssize_t got = read(descriptor, text.data() + done, text.size() - done);
      if (got == 0) break;
      if (got > 0) {
        done += std::size_t(got);
      } else if (errno != EINTR) {
        error = std::string("cannot be read: ") + std::strerror(errno);
      }
    }
    text.resize(done);
  }
  close(descriptor);
  if (!error.empty()) return std::nullopt;
  return ParseRecording(text, error);
}

}  // namespace korvo::server
