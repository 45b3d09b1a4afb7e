/*
 * Builds typed values, reads them back, compares them and measures their size. Each factory pairs
 * a type tag with its payload alternative; the getters go by the payload, while comparison and
 * EntryBytes go by the tag, so the two must agree. Reading a value as another type yields false,
 * zero or an empty container instead of failing.
 */
#include <algorithm>
#include <cmath>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"

namespace korvo {

Value::Value(ValueType type, std::uint64_t time, Payload payload)
    : m_type(type), m_time(time), m_payload(std::move(payload)) {}

std::shared_ptr<Value> Value::MakeBoolean(bool value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_BOOLEAN, time, value));
}

std::shared_ptr<Value> Value::MakeDouble(double value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_DOUBLE, time, value));
}

std::shared_ptr<Value> Value::MakeString(std::string value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_STRING, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeBooleanArray(std::vector<bool> value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_BOOLEAN_ARRAY, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeDoubleArray(std::vector<double> value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_DOUBLE_ARRAY, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeStringArray(std::vector<std::string> value, std::uint64_t time) {
  return std::shared_ptr<Value>(new Value(KORVO_STRING_ARRAY, time, std::move(value)));
}

namespace {

// NaN counts as equal to NaN, so a value holding one equals itself; 0.0 and -0.0 are equal too.
bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The payload of type T, or a never-destroyed empty T, so that a listener running during exit
// can still read it.
template <typename T, typename Payload>
const T& PayloadOr(const Payload& payload) {
  static const T* const empty = new T;
  // On a match the reference points into the value itself, so it is good only while that value
  // lives.
  const T* held = std::get_if<T>(&payload);
  return held ? *held : *empty;
}

}  // namespace

bool Value::GetBoolean() const {
  const bool* payload = std::get_if<bool>(&m_payload);
  return payload && *payload;
}

double Value::GetDouble() const {
  const double* payload = std::get_if<double>(&m_payload);
  return payload ? *payload : 0.0;
}

const std::string& Value::GetString() const { return PayloadOr<std::string>(m_payload); }

const std::vector<bool>& Value::GetBooleanArray() const {
  return PayloadOr<std::vector<bool>>(m_payload);
}

const std::vector<double>& Value::GetDoubleArray() const {
  return PayloadOr<std::vector<double>>(m_payload);
}

const std::vector<std::string>& Value::GetStringArray() const {
  return PayloadOr<std::vector<std::string>>(m_payload);
}

bool Value::operator==(const Value& other) const {
  // The time takes no part: values with the same type and payload are equal whenever they were
  // made.
  if (m_type != other.m_type) return false;
  // Doubles can't go through the payload comparison below, where NaN would differ from itself.
  if (m_type == KORVO_DOUBLE) return SameDouble(GetDouble(), other.GetDouble());
  if (m_type == KORVO_DOUBLE_ARRAY) {
    return std::ranges::equal(GetDoubleArray(), other.GetDoubleArray(), SameDouble);
  }
  return m_payload == other.m_payload;
}

// What a value weighs in the store, beside the value type it measures.
std::size_t EntryBytes(std::string_view key, const Value* value) {
  constexpr std::size_t kElement = 8;
  std::size_t bytes = key.size();
  // A deleted entry still weighs its key: DeleteLocked takes off the full weight and adds this
  // back, so "/a/b" holding a double goes from 12 bytes to 4.
  if (!value) return bytes;
  switch (value->GetType()) {
    case KORVO_STRING:
      return bytes + kElement + value->GetString().size();
    case KORVO_BOOLEAN_ARRAY:
      return bytes + kElement * value->GetBooleanArray().size();
    case KORVO_DOUBLE_ARRAY:
      return bytes + kElement * value->GetDoubleArray().size();
    case KORVO_STRING_ARRAY:
      // Under the key "/a/b", the array {"ab", "c"} weighs 4 + 8 * 2 + 3 = 23 bytes.
      bytes += kElement * value->GetStringArray().size();
      for (const std::string& element : value->GetStringArray()) bytes += element.size();
      return bytes;
    default:
      return bytes + kElement;
  }
}

}  // namespace korvo
