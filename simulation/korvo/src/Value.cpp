#include <cmath>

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

bool Value::GetBoolean() const {
  const bool* payload = std::get_if<bool>(&m_payload);
  return payload && *payload;
}

double Value::GetDouble() const {
  const double* payload = std::get_if<double>(&m_payload);
  return payload ? *payload : 0.0;
}

const std::string& Value::GetString() const {
  // Never destroyed, so a listener running during exit can still read it.
  static const std::string* const empty = new std::string;
  const std::string* payload = std::get_if<std::string>(&m_payload);
  return payload ? *payload : *empty;
}

bool Value::operator==(const Value& other) const {
  if (m_type != other.m_type) return false;
  if (m_type == KORVO_DOUBLE) {
    double a = GetDouble();
    double b = other.GetDouble();
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  return m_payload == other.m_payload;
}

}  // namespace korvo
