#include "korvo/server/Recording.h"

#include <boost/json.hpp>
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

}  // namespace korvo::server
