/*
 * Turns parsed JSON into entries and request ids, or into an error text for the client.
 * ParseEntryArray runs ParseEntry on each object; that checks the key, settles the type, has
 * MakeValue convert the value, and then measures the entry's set message if its size is limited.
 * Conversions report failure as an empty optional or pointer, and ParseEntry, which knows the key
 * and type, words the error.
 */
#include "JsonValues.h"

#include <cmath>
#include <limits>

#include "JsonText.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kMinusInfinity = "-Infinity";

// A JSON number or one of the words for a value that is not finite, as a double.
std::optional<double> ParseDouble(const json::value& value) {
  if (value.is_number()) {
    // Integers are converted too, and beyond 2^53 they may round: 9007199254740993 becomes
    // 9007199254740992.
    const double number = value.to_number<double>();
    // A literal too large for a double parses as infinity; those travel as strings.
    if (std::isfinite(number)) return number;
  } else if (value.is_string()) {
    const std::string_view text = value.get_string();
    if (text == kNaN) return std::numeric_limits<double>::quiet_NaN();
    if (text == kInfinity) return std::numeric_limits<double>::infinity();
    if (text == kMinusInfinity) return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// The test type & kArrayTypes in ParseEntry works only while each type is a bit of its own.
constexpr unsigned kArrayTypes = KORVO_BOOLEAN_ARRAY | KORVO_DOUBLE_ARRAY | KORVO_STRING_ARRAY;

// The reverse of TypeName, found by comparing with its results so that the names are spelled in
// one place. KORVO_UNASSIGNED is not in the list, so the name "unassigned" is as unknown as any
// other.
ValueType TypeOfName(std::string_view name) {
  for (ValueType type : {KORVO_BOOLEAN, KORVO_DOUBLE, KORVO_STRING, KORVO_BOOLEAN_ARRAY,
                         KORVO_DOUBLE_ARRAY, KORVO_STRING_ARRAY}) {
    if (TypeName(type) == name) return type;
  }
  return KORVO_UNASSIGNED;
}

// The elements of a JSON array converted by `convert` (which gives an optional), or nothing
// with `bad` set to the index of the first element that does not convert.
template <typename Element, typename Convert>
std::optional<std::vector<Element>> ParseElements(const json::value& value, Convert convert,
                                                  std::size_t& bad) {
  const json::array* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  std::vector<Element> elements;
  elements.reserve(array->size());
  // The caller's bad is the loop counter itself, so an early return leaves it at the failing
  // index: [1,"x",2] read as doubles stops with bad at 1. A value that is no array returns earlier
  // and leaves bad untouched.
  for (bad = 0; bad < array->size(); ++bad) {
    std::optional<Element> element = convert((*array)[bad]);
    if (!element) return std::nullopt;
    elements.push_back(std::move(*element));
  }
  return elements;
}

std::optional<bool> ParseBoolean(const json::value& value) {
  if (value.is_bool()) return value.get_bool();
  return std::nullopt;
}

std::optional<std::string> ParseString(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return std::nullopt;
}

// `value` as a Value of `type`; empty if it does not fit, with `badElement` set to the first
// element that does not fit when `value` is an array.
std::shared_ptr<Value> MakeValue(ValueType type, const json::value& value,
                                 std::size_t& badElement) {
  // Nothing is converted between types: the number 1 does not fit a boolean, nor the string "1" a
  // double. Only the three words ParseDouble knows turn a string into a number.
  switch (type) {
    case KORVO_BOOLEAN:
      if (auto parsed = ParseBoolean(value)) return Value::MakeBoolean(*parsed);
      break;
    case KORVO_DOUBLE:
      if (auto parsed = ParseDouble(value)) return Value::MakeDouble(*parsed);
      break;
    case KORVO_STRING:
      if (auto parsed = ParseString(value)) return Value::MakeString(std::move(*parsed));
      break;
    case KORVO_BOOLEAN_ARRAY:
      if (auto parsed = ParseElements<bool>(value, ParseBoolean, badElement)) {
        return Value::MakeBooleanArray(std::move(*parsed));
      }
      break;
    case KORVO_DOUBLE_ARRAY:
      if (auto parsed = ParseElements<double>(value, ParseDouble, badElement)) {
        return Value::MakeDoubleArray(std::move(*parsed));
      }
      break;
    case KORVO_STRING_ARRAY:
      if (auto parsed = ParseElements<std::string>(value, ParseString, badElement)) {
        return Value::MakeStringArray(std::move(*parsed));
      }
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace

std::optional<EntryUpdate> ParseEntry(const json::object& entry, std::string& error,
                                      EntrySize size) {
  const json::value* key = entry.if_contains("key");
  if (key == nullptr) {
    error = "an entry needs a \"key\"";
    return std::nullopt;
  }
  if (!key->is_string()) {
    error = "\"key\" must be a string";
    return std::nullopt;
  }
  // A view into the document's own string; the returned EntryUpdate gets a copy. The key is
  // checked before the rest so that later errors can name the entry.
  const std::string_view name = key->get_string();
  if (!IsValidKey(name)) {
    error = InvalidKeyError(name);
    return std::nullopt;
  }
  const json::value* value = entry.if_contains("value");
  if (value == nullptr) {
    error = "entry " + QuoteForMessage(name) + " needs a \"value\"";
    return std::nullopt;
  }

  // A declared type wins over the look of the value: "NaN" with type "double" is a number, while
  // without a type it is a string.
  ValueType type = KORVO_UNASSIGNED;
  if (const json::value* declared = entry.if_contains("type")) {
    if (!declared->is_string()) {
      error = "\"type\" of " + QuoteForMessage(name) + " must be a string";
      return std::nullopt;
    }
    type = TypeOfName(declared->get_string());
    if (type == KORVO_UNASSIGNED) {
      error = "unknown type " + QuoteForMessage(declared->get_string()) + " for " +
              QuoteForMessage(name) + " (boolean, double, string, boolean[], double[] or string[])";
      return std::nullopt;
    }
  } else if (value->is_bool()) {
    type = KORVO_BOOLEAN;
  } else if (value->is_number()) {
    type = KORVO_DOUBLE;
  } else if (value->is_string()) {
    type = KORVO_STRING;
  } else {
    // An untyped array could be of more than one type ([] for one), so it needs "type".
    error = "value of " + QuoteForMessage(name) +
            " must be a boolean, a number or a string; an array needs a \"type\" (boolean[], "
            "double[] or string[])";
    return std::nullopt;
  }

  std::size_t badElement = 0;
  std::shared_ptr<Value> made = MakeValue(type, *value, badElement);
  if (!made) {
    // An element index means something only if the value was an array. For key /a, type double[]
    // and value [1,"x"] the error names element 1; for the value 5 it speaks of the whole value.
    const bool isArray = type & kArrayTypes;
    if (isArray && value->is_array()) {
      error = "element " + std::to_string(badElement) + " of " + QuoteForMessage(name) +
              " does not fit type " + std::string(TypeName(type));
    } else {
      error =
          "value of " + QuoteForMessage(name) + " does not fit type " + std::string(TypeName(type));
    }
    if (type == KORVO_DOUBLE || type == KORVO_DOUBLE_ARRAY) {
      error += " (a finite number, \"NaN\", \"Infinity\" or \"-Infinity\")";
    }
    return std::nullopt;
  }
  // Returning here also spares large entries the encoding below, which serves only to measure.
  if (size == EntrySize::kAny) return EntryUpdate{std::string(name), std::move(made)};
  // A client's entry fits in a message of its own, so that another client can write it back.
  // That message (EncodeSet's single form) is {"op":"set", then the entry object's members.
  std::string encoded;
  // The entry is really encoded, because escapes and the shortest form of numbers can make its
  // text longer or shorter than what the client sent.
  AppendEntry(encoded, name, *made);
  // The 12 bytes of the opening replace the entry's own brace, hence the -1. For /a set to true
  // the entry takes 42 bytes and the message 12 + 42 - 1 = 53. A message of exactly
  // kMaxMessageBytes still passes.
  const std::size_t messageBytes = std::string_view("{\"op\":\"set\",").size() + encoded.size() - 1;
  if (messageBytes > kMaxMessageBytes) {
    error = "entry " + QuoteForMessage(name) + " is too large: its set message is " +
            std::to_string(messageBytes) + " bytes, more than " + std::to_string(kMaxMessageBytes);
    return std::nullopt;
  }
  return EntryUpdate{std::string(name), std::move(made)};
}

// Adds to out without clearing it, and stops at the first bad entry. The good entries before that
// one stay in out, so a caller that wants all or nothing must drop them when this returns false.
bool ParseEntryArray(const json::value& entries, std::vector<EntryUpdate>& out, std::string& error,
                     EntrySize size) {
  const json::array* array = entries.if_array();
  if (array == nullptr) {
    error = "\"entries\" must be an array";
    return false;
  }
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const json::object* object = (*array)[i].if_object();
    std::optional<EntryUpdate> entry;
    if (object == nullptr) {
      error = "not an object";
    } else {
      entry = ParseEntry(*object, error, size);
    }
    if (!entry) {
      // Puts the position in front of ParseEntry's own text, counting from 0: a number in third
      // place gives "entry 2: not an object".
      error = "entry " + std::to_string(i) + ": " + error;
      return false;
    }
    out.push_back(std::move(*entry));
  }
  return true;
}

// Makes the text that AppendId later copies as it stands. An empty string id becomes two quote
// characters, which is not empty, so it is still sent back. A number written as 1.0 or 1e3 is a
// double in the document and is refused. out changes only on success.
bool ParseId(const json::value& id, std::string& out, std::string& error) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  // The length is that of the string itself; quotes and escapes can make out longer than
  // kMaxIdBytes.
  if (id.is_string() && id.get_string().size() <= kMaxIdBytes) {
    out = QuoteJson(id.get_string());
    return true;
  }
  if (id.is_int64() && id.get_int64() >= -kLimit && id.get_int64() <= kLimit) {
    out = std::to_string(id.get_int64());
    return true;
  }
  // An unsigned value needs only the upper limit, cast so that both sides of the comparison are
  // unsigned.
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(kLimit)) {
    out = std::to_string(id.get_uint64());
    return true;
  }
  error = "\"id\" must be a string of at most " + std::to_string(kMaxIdBytes) +
          " bytes or an integer from -2^53 to 2^53";
  return false;
}

// The rules and the 1024 are plain text here, so they must change together with what IsValidKey
// accepts.
std::string InvalidKeyError(std::string_view key) {
  return "invalid key " + QuoteForMessage(key) +
         ": a key is \"/\" followed by non-empty components joined by \"/\", at most 1024 "
         "bytes of UTF-8 without control characters";
}

std::string InvalidPrefixError(std::string_view prefix) {
  return "invalid prefix " + QuoteForMessage(prefix) +
         ": a prefix is \"/\", a key, or a key followed by \"/\"";
}

}  // namespace korvo::server
