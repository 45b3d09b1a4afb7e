// A table-service value as the tests' failure messages show it, for every component's tests.
#pragma once

#include <memory>
#include <string>

#include "korvo/Korvo.h"

namespace korvo::test {

// "bool true", "double 2.500000", "string x", "double[] 1.000000 2.000000",
// "boolean[] true false", "string[] a b", or "nothing" for no value.
inline std::string Describe(const std::shared_ptr<Value>& value) {
  if (!value) {
    return "nothing";
  }
  switch (value->GetType()) {
    case KORVO_BOOLEAN:
      return value->GetBoolean() ? "bool true" : "bool false";
    case KORVO_DOUBLE:
      return "double " + std::to_string(value->GetDouble());
    case KORVO_STRING:
      return "string " + value->GetString();
    case KORVO_DOUBLE_ARRAY: {
      std::string text = "double[]";
      for (const double element : value->GetDoubleArray()) {
        text += " " + std::to_string(element);
      }
      return text;
    }
    case KORVO_BOOLEAN_ARRAY: {
      std::string text = "boolean[]";
      for (const bool element : value->GetBooleanArray()) {
        text += element ? " true" : " false";
      }
      return text;
    }
    case KORVO_STRING_ARRAY: {
      std::string text = "string[]";
      for (const std::string& element : value->GetStringArray()) {
        text += " " + element;
      }
      return text;
    }
    default:
      return "unassigned";
  }
}

}  // namespace korvo::test
