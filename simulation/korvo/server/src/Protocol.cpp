/*
 * Translates between the protocol's JSON text and the structures the server and its clients work
 * with. The encoders build their text by hand from the small Append functions. The parsers run
 * through WithParsed, which builds a document with DocumentBuilder and passes it to a lambda that
 * checks the members in a fixed order and stops at the first problem. That problem is returned as
 * text in the result, so callers must look at it before using the rest. Whatever a result keeps
 * has to be copied out, because the document ends with the call.
 */
#include "korvo/server/Protocol.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvo::server {
namespace {

namespace json = boost::json;

// JSON has no literals for these values, so they travel as strings. ParseDouble compares exactly,
// case included, and AppendDouble must write the same spellings.
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kMinusInfinity = "-Infinity";

// Error messages quote at most this much of a client's text.
constexpr std::size_t kQuoteLimit = 80;

// Copies runs of plain characters in one append and stops only at a quote, a backslash or a
// control byte. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is; whether
// it is valid is not checked here.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes of a UTF-8 character would be negative, fall
    // below 0x20 and be escaped one by one.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the run that ends before this character; start then skips the character itself, since
    // its escape replaces it.
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Only bytes below 0x20 get here, so the first two hex digits are always zero: 0x1f gives
        // 1 and f as the last two.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // The rest after the last escape, or the whole text when nothing needed one.
  out.append(text, start, text.size() - start);
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // at most 24 characters, so the buffer cannot run out. A whole number gets no decimal point:
    // 5.0 is written as 5, which ParseDouble accepts as well.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

// The element writer is passed in, so one loop serves all the array types. An empty vector gives
// [].
template <typename Element, typename AppendElement>
void AppendArray(std::string& out, const std::vector<Element>& elements,
                 AppendElement appendElement) {
  out += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    appendElement(out, elements[i]);
  }
  out += ']';
}

void AppendBoolean(std::string& out, bool value) { out += value ? "true" : "false"; }

// The text starts with the object's brace and goes straight on to its members. EncodeSet and the
// size check in ParseEntry both rely on that when they cut off the first character.
void AppendEntry(std::string& out, std::string_view key, const Value& value) {
  out += "{\"key\":";
  AppendQuoted(out, key);
  out += ",\"type\":\"";
  out += TypeName(value.GetType());
  out += "\",\"value\":";
  switch (value.GetType()) {
    case KORVO_BOOLEAN:
      AppendBoolean(out, value.GetBoolean());
      break;
    case KORVO_DOUBLE:
      AppendDouble(out, value.GetDouble());
      break;
    case KORVO_STRING:
      AppendQuoted(out, value.GetString());
      break;
    case KORVO_BOOLEAN_ARRAY:
      AppendArray(out, value.GetBooleanArray(), AppendBoolean);
      break;
    case KORVO_DOUBLE_ARRAY:
      AppendArray(out, value.GetDoubleArray(), AppendDouble);
      break;
    case KORVO_STRING_ARRAY:
      AppendArray(out, value.GetStringArray(),
                  [](std::string& to, const std::string& text) { AppendQuoted(to, text); });
      break;
    default:
      out += "null";
  }
  out += '}';
}

template <typename Entry>
void AppendEntries(std::string& out, std::span<const Entry> entries) {
  out += '[';
  bool first = true;
  for (const auto& entry : entries) {
    // An entry without a value stands for a deletion and has no place in this array; AppendDeleted
    // lists it in an update.
    if (!entry.value) continue;
    // A flag rather than the index decides on the comma, because entries may be skipped: if only
    // the second and third of three hold values, the second must not be preceded by one.
    if (!first) out += ',';
    first = false;
    AppendEntry(out, entry.key, *entry.value);
  }
  out += ']';
}

// ,"deleted":[...] with the keys of the entries that hold no value, if there are any.
void AppendDeleted(std::string& out, std::span<const EntryUpdate> entries) {
  bool first = true;
  for (const auto& entry : entries) {
    // Takes just the entries that AppendEntries skips, so a key ends up in one of the two lists
    // and not in both.
    if (entry.value || entry.key.empty()) continue;
    // The array is opened by the first key found. Without one, the member is left out entirely and
    // there is nothing to close at the end.
    out += first ? ",\"deleted\":[" : ",";
    first = false;
    AppendQuoted(out, entry.key);
  }
  if (!first) out += ']';
}

// `id` is JSON text already; nothing is appended for an empty one.
void AppendId(std::string& out, std::string_view id) {
  if (id.empty()) return;
  out += ",\"id\":";
  out += id;
}

std::string EncodeEntriesMessage(std::string_view op, std::span<const EntryUpdate> entries,
                                 std::string_view id, bool more) {
  std::string out;
  // Only an estimate to save reallocations; the string still grows past it when keys or values are
  // long.
  out.reserve(48 + entries.size() * 64);
  out += "{\"op\":\"";
  out += op;
  out += '"';
  if (op == "snapshot") {
    out += ",\"version\":";
    AppendQuoted(out, kProtocolVersion);
  }
  AppendId(out, id);
  out += ",\"entries\":";
  AppendEntries(out, entries);
  // A snapshot passes over entries without a value in silence, while an update has to name them so
  // that the client drops what it holds.
  if (op == "update") AppendDeleted(out, entries);
  if (more) out += ",\"more\":true";
  out += '}';
  return out;
}

// A client's text inside an error message: quoted, shortened on a character boundary.
std::string QuoteForMessage(std::string_view text) {
  // The limit counts the client's raw bytes, so escapes can make the quoted text longer than this.
  if (text.size() <= kQuoteLimit) return QuoteJson(text);
  // text[end] is the first byte left out. If it is a UTF-8 continuation byte, the cut would split
  // a character, so it moves back to that character's lead byte. With a three-byte character at
  // bytes 79 to 81, end goes from 80 to 79 and the character is left out whole.
  std::size_t end = kQuoteLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return QuoteJson(text.substr(0, end)) + "...";
}

// A JSON number or one of the words for a value that is not finite, as a double.
std::optional<double> ParseDouble(const json::value& value) {
  if (value.is_number()) {
    // Integers are converted too, so 5 and 5.0 give the same value.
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

// The type constants are combined as bits, so one mask tells whether a type is an array.
constexpr unsigned kArrayTypes = KORVO_BOOLEAN_ARRAY | KORVO_DOUBLE_ARRAY | KORVO_STRING_ARRAY;

// Searches through TypeName instead of keeping a second table, so the two directions cannot
// disagree. KORVO_UNASSIGNED means that no name matched, and the word "unassigned" itself is
// therefore not accepted as a type.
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
  // Leaves bad as it was, so its value means something only when the JSON value is an array.
  if (array == nullptr) return std::nullopt;
  std::vector<Element> elements;
  elements.reserve(array->size());
  // The caller's variable is the loop counter, so it stops on the element that failed: for [1, 2,
  // true] read as doubles it ends at 2. An empty array converts to an empty vector, which is a
  // success.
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
  // The declared type decides and nothing is coerced: true does not become 1, and 1 does not
  // become text. The one crossing is for doubles, where the three words for values that are not
  // finite are accepted as strings.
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

// Turns one entry object into an update; on failure returns nothing and sets `error`.
std::optional<EntryUpdate> ParseEntry(const json::object& entry, std::string& error) {
  const json::value* key = entry.if_contains("key");
  if (key == nullptr) {
    error = "an entry needs a \"key\"";
    return std::nullopt;
  }
  if (!key->is_string()) {
    error = "\"key\" must be a string";
    return std::nullopt;
  }
  // A view into the parsed document; the key is copied when the update is built at the end.
  const std::string_view name = key->get_string();
  if (!IsValidKey(name)) {
    error = "invalid key " + QuoteForMessage(name) +
            ": a key is \"/\" followed by non-empty components joined by \"/\", at most 1024 "
            "bytes of UTF-8 without control characters";
    return std::nullopt;
  }
  const json::value* value = entry.if_contains("value");
  // Tests for a missing member only. An explicit null passes here and is refused below, because it
  // fits no type.
  if (value == nullptr) {
    error = "entry " + QuoteForMessage(name) + " needs a \"value\"";
    return std::nullopt;
  }

  ValueType type = KORVO_UNASSIGNED;
  if (const json::value* declared = entry.if_contains("type")) {
    if (!declared->is_string()) {
      error = "\"type\" of " + QuoteForMessage(name) + " must be a string";
      return std::nullopt;
    }
    type = TypeOfName(declared->get_string());
    // An unknown name is an error even when the value's own kind would have been clear, so a
    // misspelt type is not silently replaced by a guess.
    if (type == KORVO_UNASSIGNED) {
      error = "unknown type " + QuoteForMessage(declared->get_string()) + " for " +
              QuoteForMessage(name) + " (boolean, double, string, boolean[], double[] or string[])";
      return std::nullopt;
    }
  } else if (value->is_bool()) {
    type = KORVO_BOOLEAN;
  } else if (value->is_number()) {
    // There is no integer type, so an untyped 3 becomes a double.
    type = KORVO_DOUBLE;
  } else if (value->is_string()) {
    // The words for values that are not finite get no special treatment without a type: "NaN" is
    // then stored as a string, and a client that means the number has to declare double.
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
    const bool isArray = type & kArrayTypes;
    // An index is named only if the value was an array. With the type double[] and the value 5 no
    // element was looked at, and badElement would still hold its initial 0.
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
  // Every entry fits in a message of its own, so a client can always write back what it read.
  // That message (EncodeSet's single form) is {"op":"set", then the entry object's members.
  std::string encoded;
  // Measured on this encoder's text and not on the client's, whose length can differ: a number
  // sent as 1e5 is written back as 1e+05.
  AppendEntry(encoded, name, *made);
  // The object's opening brace is not part of the single form, hence the minus one. The start of
  // the message takes 12 bytes, so an entry object of 50 bytes makes a message of 12 + 50 - 1 =
  // 61. A message of exactly kMaxMessageBytes is still accepted.
  const std::size_t messageBytes = std::string_view("{\"op\":\"set\",").size() + encoded.size() - 1;
  if (messageBytes > kMaxMessageBytes) {
    error = "entry " + QuoteForMessage(name) + " is too large: its set message is " +
            std::to_string(messageBytes) + " bytes, more than " + std::to_string(kMaxMessageBytes);
    return std::nullopt;
  }
  return EntryUpdate{std::string(name), std::move(made)};
}

// Reads a message's "id" into `out` as JSON text; on failure sets `error`.
bool ParseId(const json::value& id, std::string& out, std::string& error) {
  // Up to 2^53 in size, a double holds every integer exactly, so a client that keeps its numbers
  // as doubles gets back the id it sent.
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  if (id.is_string() && id.get_string().size() <= kMaxIdBytes) {
    // Kept as JSON text, so that AppendId can return it in the form it came in: the string "7"
    // keeps its quotes and the number 7 has none. The size limit above applies to the string
    // before it is escaped.
    out = QuoteJson(id.get_string());
    return true;
  }
  if (id.is_int64() && id.get_int64() >= -kLimit && id.get_int64() <= kLimit) {
    out = std::to_string(id.get_int64());
    return true;
  }
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(kLimit)) {
    out = std::to_string(id.get_uint64());
    return true;
  }
  // This also refuses numbers written with a fraction or an exponent: 1.0 is parsed as a double,
  // not as an integer.
  error = "\"id\" must be a string of at most " + std::to_string(kMaxIdBytes) +
          " bytes or an integer from -2^53 to 2^53";
  return false;
}

// Reads a subscribe's "prefixes" into `out`; on failure sets `error`.
bool ParsePrefixes(const json::value* prefixes, std::vector<std::string>& out, std::string& error) {
  if (prefixes == nullptr) {
    error = "a subscribe needs \"prefixes\"";
    return false;
  }
  const json::array* array = prefixes->if_array();
  if (array == nullptr) {
    error = "\"prefixes\" must be an array of strings";
    return false;
  }
  if (array->size() > kMaxPrefixes) {
    error = "a subscribe has at most " + std::to_string(kMaxPrefixes) + " prefixes, not " +
            std::to_string(array->size());
    return false;
  }
  // Prefixes read before a bad one stay in out, and ParseClientMessage clears them on failure. An
  // empty array is accepted.
  out.reserve(array->size());
  for (const json::value& prefix : *array) {
    if (!prefix.is_string()) {
      error = "\"prefixes\" must be an array of strings";
      return false;
    }
    if (!IsValidPrefix(prefix.get_string())) {
      error = "invalid prefix " + QuoteForMessage(prefix.get_string()) +
              ": a prefix is \"/\", a key, or a key followed by \"/\"";
      return false;
    }
    out.emplace_back(prefix.get_string());
  }
  return true;
}

// Reads the "entries" array of a batch into `out`; on failure sets `error`.
bool ParseEntryArray(const json::value& entries, std::vector<EntryUpdate>& out,
                     std::string& error) {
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
      // Gets its position from the shared line below, as in "entry 2: not an object".
      error = "not an object";
    } else {
      entry = ParseEntry(*object, error);
    }
    if (!entry) {
      // Puts the position in front of the reason that ParseEntry gave. Positions count from 0.
      error = "entry " + std::to_string(i) + ": " + error;
      return false;
    }
    // Keeps the order sent and does not merge entries that name the same key.
    out.push_back(std::move(*entry));
  }
  return true;
}

// A will: {"entries": [...], "keepalive_ms": N}, the entries as a batch set's.
void ParseWill(const json::object& message, ClientMessage& result) {
  // Set before anything is checked, so a refused will has this op too; the error tells the two
  // apart.
  result.op = ClientMessage::Op::kWill;
  const json::value* entries = message.if_contains("entries");
  if (entries == nullptr) {
    result.error = "a will needs \"entries\" (an empty array clears it)";
    return;
  }
  if (!ParseEntryArray(*entries, result.entries, result.error)) {
    // Drops the entries read before the bad one. An empty list is a valid will in its own right,
    // so the caller must go by the error and not by the list.
    result.entries.clear();
    return;
  }
  if (const json::value* keepAlive = message.if_contains("keepalive_ms")) {
    const auto low = static_cast<std::int64_t>(kMinKeepAlive.count());
    const auto high = static_cast<std::int64_t>(kMaxKeepAlive.count());
    // A value such as 1000.0 is refused here, because it is parsed as a double. Boost.JSON's
    // parser uses the unsigned kind only for integers too large for int64, so in the next test
    // that kind alone already means out of range, and get_int64 is reached only for a value that
    // holds an int64.
    if (!keepAlive->is_int64() && !keepAlive->is_uint64()) {
      result.error = "\"keepalive_ms\" must be a whole number of milliseconds";
    } else if (keepAlive->is_uint64() || keepAlive->get_int64() < low ||
               keepAlive->get_int64() > high) {
      result.error =
          "\"keepalive_ms\" must be from " + std::to_string(low) + " to " + std::to_string(high);
    } else {
      result.keepAlive = std::chrono::milliseconds(keepAlive->get_int64());
    }
    // The entries were read before the keepalive, so a bad keepalive has to clear them again.
    if (!result.error.empty()) result.entries.clear();
  }
}

// A delete: {"key": K} or {"prefix": P}.
void ParseDelete(const json::object& message, ClientMessage& result) {
  result.op = ClientMessage::Op::kDelete;
  const json::value* key = message.if_contains("key");
  const json::value* prefix = message.if_contains("prefix");
  // The two null tests are equal both when neither member is there and when both are, so this one
  // comparison refuses the two cases.
  if ((key == nullptr) == (prefix == nullptr)) {
    result.error = "a delete has either \"key\" or \"prefix\"";
    return;
  }
  const json::value& target = key != nullptr ? *key : *prefix;
  if (!target.is_string()) {
    result.error = std::string(key != nullptr ? "\"key\"" : "\"prefix\"") + " must be a string";
    return;
  }
  const std::string_view text = target.get_string();
  // Set before the check, which uses it to choose the rule: "/a/" is a prefix but not a key.
  result.byPrefix = prefix != nullptr;
  if (result.byPrefix ? !IsValidPrefix(text) : !IsValidKey(text)) {
    result.error = result.byPrefix
                       ? "invalid prefix " + QuoteForMessage(text) +
                             ": a prefix is \"/\", a key, or a key followed by \"/\""
                       : "invalid key " + QuoteForMessage(text) +
                             ": a key is \"/\" followed by non-empty components joined by "
                             "\"/\", at most 1024 bytes of UTF-8 without control characters";
    return;
  }
  result.target = text;
}

// Builds a document like Boost.JSON's own parser, except that numbers with a fraction or an
// exponent are converted again from their text by std::from_chars. Boost.JSON 1.81 rounds
// some long literals one unit in the last place off, so a client's value would not be
// stored exactly as written.
class DocumentBuilder {
 public:
  // basic_parser looks up these four limits and the on_ functions below in its handler by name, so
  // none of them can be renamed or left out.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // A value_stack has to be reset before it builds a document; this also sets the memory that the
  // document's values are allocated from.
  explicit DocumentBuilder(json::storage_ptr storage) { m_stack.reset(std::move(storage)); }

  // Valid only after a whole document has been parsed without an error, which WithParsed checks
  // first.
  json::value Release() { return m_stack.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // The members are already on the stack and are folded into one object here, which is why the
    // begin callbacks have nothing to do. For {"a":[1,2]} the key, 1 and 2 are pushed, then an
    // array takes two values and an object takes one member.
    m_stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    m_stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Text can arrive in pieces; push_chars collects them until push_key or push_string adds the
    // last piece and completes the text.
    m_stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    m_stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    m_stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    m_stack.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    // Collected because on_double converts the number from its complete text, and the parser may
    // hand that over in pieces.
    m_number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // An integer is taken as the parser gives it, but pieces of its text may have been collected.
    // Left in place, they would end up in front of the next double's digits.
    m_number.clear();
    m_stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    m_number.clear();
    m_stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    // The callback brings only the last piece, so it is joined to any earlier ones before the
    // conversion.
    m_number.append(s.data(), s.size());
    double exact = 0;
    const char* end = m_number.data() + m_number.size();
    // from_chars gives the double nearest to the text, whatever the locale. Its result counts only
    // if it read the text to the end.
    const auto [ptr, error] = std::from_chars(m_number.data(), end, exact);
    // Out of range keeps the parser's own infinity or zero.
    m_stack.push_double(error == std::errc() && ptr == end ? exact : d);
    m_number.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    m_stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    m_stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack m_stack;
  std::string m_number;
};

// Parses `text` with a small buffer on the stack for the common short message.
template <typename Handle>
auto WithParsed(std::string_view text, Handle handle) {
  // Longer documents spill over to the heap. The order of declaration matters: the document and
  // the parser use memory from the resource, and the resource uses this buffer, so each must be
  // destroyed before what it draws on.
  unsigned char storage[4096];
  json::monotonic_resource resource(storage, sizeof storage);
  json::basic_parser<DocumentBuilder> parser(json::parse_options(), &resource);
  boost::system::error_code ec;
  // The false says that no more input will follow, so a text that breaks off is an error and not a
  // pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document. Without this test, a second one after it, as in
  // {}{}, would be ignored without a word.
  if (!ec && used < text.size()) ec = json::error::extra_data;
  // On an error the handler receives a null value and must look at ec first.
  const json::value document = ec ? json::value() : parser.handler().Release();
  return handle(ec, document);
}

}  // namespace

// Checks id, ack and op in that order, then the members that belong to the op. An empty error in
// the result means the message is well formed; whether it is allowed is decided later, against the
// read-only prefixes and the peer.
ClientMessage ParseClientMessage(std::string_view text) {
  return WithParsed(text, [](const boost::system::error_code& ec, const json::value& document) {
    ClientMessage result;
    if (ec) {
      result.error = "not valid JSON: " + ec.message();
      return result;
    }
    const json::object* message = document.if_object();
    if (message == nullptr) {
      result.error = "a message must be a JSON object";
      return result;
    }
    // The id first, so that every later refusal can carry it.
    if (const json::value* id = message->if_contains("id")) {
      // A bad id leaves result.id empty, so the error for it goes out without one.
      if (!ParseId(*id, result.id, result.error)) return result;
    }
    if (const json::value* ack = message->if_contains("ack")) {
      if (!ack->is_bool()) {
        result.error = "\"ack\" must be true or false";
        return result;
      }
      result.ack = ack->get_bool();
    }
    const json::value* op = message->if_contains("op");
    if (op == nullptr) {
      result.error = "a message needs an \"op\"";
      return result;
    }
    // An op that is not a string fails each of these comparisons and ends in the unknown op
    // refusal below.
    if (op->is_string() && op->get_string() == "subscribe") {
      result.op = ClientMessage::Op::kSubscribe;
      if (!ParsePrefixes(message->if_contains("prefixes"), result.prefixes, result.error)) {
        result.prefixes.clear();
      }
      return result;
    }
    if (op->is_string() && op->get_string() == "will") {
      ParseWill(*message, result);
      return result;
    }
    if (op->is_string() && op->get_string() == "delete") {
      ParseDelete(*message, result);
      return result;
    }
    if (!op->is_string() || op->get_string() != "set") {
      result.error =
          "unknown op " +
          (op->is_string() ? QuoteForMessage(op->get_string()) : std::string("(not a string)")) +
          " (a client sends \"set\", \"subscribe\", \"will\" or \"delete\")";
      return result;
    }
    const json::value* entries = message->if_contains("entries");
    // The single form and the batch form exclude each other, so that it is never in doubt which
    // entries are to be written.
    if (entries != nullptr && message->contains("key")) {
      result.error = "a set has either \"key\" or \"entries\", not both";
      return result;
    }
    if (entries != nullptr) {
      // One bad entry empties the whole batch, so a set is not applied in part.
      if (!ParseEntryArray(*entries, result.entries, result.error)) result.entries.clear();
      return result;
    }
    // In the single form the message object is itself the entry. ParseEntry looks only at key,
    // type and value, so op, id and ack do not disturb it.
    if (auto entry = ParseEntry(*message, result.error)) result.entries.push_back(*entry);
    return result;
  });
}

namespace {

// Why a write (or will, or delete) naming `key` is refused for a read-only prefix, if it is.
std::optional<std::string> ReadOnlyRefusal(std::string_view what, std::string_view key,
                                           std::span<const std::string> readOnlyPrefixes) {
  for (const std::string& prefix : readOnlyPrefixes) {
    // Compares plain text, not components: the prefix "/a/" does not cover "/ab", but "/a" does.
    if (!key.starts_with(prefix)) continue;
    return std::string(what) + " " + QuoteForMessage(key) +
           " is read-only (the service alone writes under " + QuoteForMessage(prefix) + ")";
  }
  return std::nullopt;
}

// Why a peer's write, or a check of one, was refused; empty when it was not.
std::string WriteRefusal(const WriteResult& written, std::size_t entries) {
  switch (written.status) {
    case WriteResult::Status::kWritten:
      return {};
    case WriteResult::Status::kTooManyEntries:
      return "refused: the table service holds at most " + std::to_string(written.limit) +
             " entries";
    case WriteResult::Status::kTooManyBytes:
      return "refused: the table service holds at most " + std::to_string(written.limit) +
             " bytes of keys and values";
    case WriteResult::Status::kTooManyDeleted:
      return "refused: the table service keeps at most " + std::to_string(written.limit) +
             " deleted entries until the host restarts; a deleted key may be written again";
    case WriteResult::Status::kClosed: {
      std::string reason = "no entry " + QuoteForMessage(written.key) + " (an extension's table, " +
                           QuoteForMessage(written.table) + ", takes no new entries)";
      if (!written.suggestion.empty()) {
        reason += "; did you mean " + QuoteForMessage(written.suggestion) + "?";
      }
      // The peer names the entry that failed; its position is worth telling only when the client
      // sent more than one.
      if (entries > 1) reason = "entry " + std::to_string(written.entry) + ": " + reason;
      return reason;
    }
    default:
      return "the table service refused the write";
  }
}

// A set or a will: refused whole if it names a read-only key.
std::optional<std::string> EntriesReadOnly(std::span<const EntryUpdate> entries,
                                           std::span<const std::string> readOnlyPrefixes) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto reason = ReadOnlyRefusal("key", entries[i].key, readOnlyPrefixes)) {
      return entries.size() > 1 ? "entry " + std::to_string(i) + ": " + *reason : *reason;
    }
  }
  return std::nullopt;
}

// Gives an empty string for a delete that was carried out. The target may be a key or a prefix,
// and the texts read the same for both.
std::string DeleteRefusal(const DeleteResult& deleted, const ClientMessage& message) {
  switch (deleted.status) {
    case DeleteResult::Status::kDeleted:
      return {};
    case DeleteResult::Status::kNoEntry: {
      std::string reason = "no entry " + QuoteForMessage(message.target) + " to delete";
      if (!deleted.suggestion.empty()) {
        reason += "; did you mean " + QuoteForMessage(deleted.suggestion) + "?";
      }
      return reason;
    }
    case DeleteResult::Status::kPublished:
      return QuoteForMessage(message.target) +
             " is an extension's own entry (the host publishes it) and cannot be deleted";
    default:
      return "the table service is gone";
  }
}

}  // namespace

HandledMessage HandleClientMessage(Peer& peer, std::string_view text,
                                   std::span<const std::string> readOnlyPrefixes) {
  ClientMessage message = ParseClientMessage(text);
  HandledMessage handled;
  handled.id = message.id;
  handled.ack = message.ack;
  // Builds the error with the message's id, and withdraws the ack because the error is itself the
  // answer.
  auto refuse = [&](std::string_view reason) {
    handled.error = EncodeError(reason, message.id);
    handled.ack = false;
    return handled;
  };
  if (!message.error.empty()) return refuse(message.error);

  switch (message.op) {
    case ClientMessage::Op::kSubscribe:
      if (!peer.IsAttached()) return refuse("the table service is gone");
      handled.snapshot = peer.SubscribeList(std::move(message.prefixes));
      return handled;
    case ClientMessage::Op::kDelete: {
      if (auto reason = ReadOnlyRefusal(message.byPrefix ? "prefix" : "key", message.target,
                                        readOnlyPrefixes)) {
        return refuse(*reason);
      }
      // byPrefix was set by the parser along with the rule the target was checked against, so the
      // target is valid for the call chosen here.
      const DeleteResult deleted =
          message.byPrefix ? peer.DeletePrefix(message.target) : peer.Delete(message.target);
      if (std::string reason = DeleteRefusal(deleted, message); !reason.empty()) {
        return refuse(reason);
      }
      return handled;
    }
    case ClientMessage::Op::kWill: {
      if (auto reason = EntriesReadOnly(message.entries, readOnlyPrefixes)) return refuse(*reason);
      // Checked now, so that what the client is told it left is what will be written; the
      // store's limits apply when it is.
      if (std::string reason = WriteRefusal(peer.Check(message.entries), message.entries.size());
          !reason.empty()) {
        return refuse(reason);
      }
      // Moved only now, because the check above still needed the entries.
      handled.will = ConnectionWill{std::move(message.entries), message.keepAlive};
      return handled;
    }
    case ClientMessage::Op::kSet:
      break;
  }
  // Reached by a set alone. The read-only check covers all entries before the first write, so a
  // refusal leaves the tables unchanged.
  if (auto reason = EntriesReadOnly(message.entries, readOnlyPrefixes)) return refuse(*reason);
  if (message.entries.empty()) return handled;
  if (std::string reason = WriteRefusal(peer.Write(message.entries), message.entries.size());
      !reason.empty()) {
    return refuse(reason);
  }
  return handled;
}

// A long snapshot can go out in parts: more set to true announces that another part follows.
std::string EncodeSnapshot(std::span<const EntryUpdate> entries, std::string_view id, bool more) {
  return EncodeEntriesMessage("snapshot", entries, id, more);
}

// Passes an empty id, so an update carries none.
std::string EncodeUpdate(std::span<const EntryUpdate> entries, bool more) {
  return EncodeEntriesMessage("update", entries, {}, more);
}

// The id must be JSON text already, as ParseId leaves it, while the message is plain text and is
// quoted here. Mixing them up would break the JSON or escape the id twice.
std::string EncodeError(std::string_view message, std::string_view id) {
  std::string out = "{\"op\":\"error\"";
  AppendId(out, id);
  out += ",\"message\":";
  AppendQuoted(out, message);
  out += '}';
  return out;
}

// An empty refusal means success and leaves the member out, so a reader can tell the two by
// whether "refused" is there.
std::string EncodeAck(std::string_view id, std::string_view refusal) {
  std::string out = "{\"op\":\"ack\"";
  AppendId(out, id);
  if (!refusal.empty()) {
    out += ",\"refused\":";
    AppendQuoted(out, refusal);
  }
  out += '}';
  return out;
}

std::string EncodeEntryObjects(std::span<const EntryInfo> entries) {
  std::string out;
  for (const EntryInfo& entry : entries) {
    if (!entry.value) continue;
    // The text so far decides on the comma, which works because an entry object is never empty.
    // The result has no brackets around it and is empty when no entry holds a value.
    if (!out.empty()) out += ',';
    AppendEntry(out, entry.key, *entry.value);
  }
  return out;
}

std::string EncodeEntryList(std::span<const EntryInfo> entries) {
  std::string out;
  out.reserve(16 + entries.size() * 64);
  out += "{\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

namespace {

// Both parts begin with a comma, so this has to follow a first member, here the op.
void AppendRequest(std::string& out, std::string_view id, bool ack) {
  AppendId(out, id);
  if (ack) out += ",\"ack\":true";
}

}  // namespace

std::string EncodeSet(std::span<const EntryUpdate> entries, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"set\"";
  AppendRequest(out, id, ack);
  out += ',';
  // A lone entry without a value cannot take the single form, which needs one; it falls through to
  // the batch form and is left out of the array there.
  if (entries.size() == 1 && entries.front().value) {
    // For the key "/a" and the value true this holds {"key":"/a","type":"boolean","value":true}.
    // Everything after its first brace is appended, and its closing brace also closes the message.
    std::string entry;
    AppendEntry(entry, entries.front().key, *entries.front().value);
    // The entry object's members, without its braces, make the single form.
    out.append(entry, 1, entry.size() - 1);
    return out;
  }
  out += "\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

std::string EncodeSubscribe(std::span<const std::string> prefixes, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"subscribe\"";
  AppendRequest(out, id, ack);
  out += ",\"prefixes\":";
  // Copied because AppendArray takes a vector and not a span.
  AppendArray(out, std::vector<std::string>(prefixes.begin(), prefixes.end()),
              [](std::string& to, const std::string& prefix) { AppendQuoted(to, prefix); });
  out += '}';
  return out;
}

std::string EncodeWill(std::span<const EntryUpdate> entries, int keepAliveMs, std::string_view id,
                       bool ack) {
  std::string out = "{\"op\":\"will\"";
  AppendRequest(out, id, ack);
  // Zero or a negative number leaves the member out, so the message then asks for no particular
  // keepalive.
  if (keepAliveMs > 0) out += ",\"keepalive_ms\":" + std::to_string(keepAliveMs);
  out += ",\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

std::string EncodeDelete(std::string_view target, bool byPrefix, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"delete\"";
  AppendRequest(out, id, ack);
  // Writes exactly one of the two members, as ParseDelete requires.
  out += byPrefix ? ",\"prefix\":" : ",\"key\":";
  AppendQuoted(out, target);
  out += '}';
  return out;
}

// The op is stored only once everything it needs has been checked. That tells the two uses of
// message apart: with the op "error" it holds the server's text, and without an op it says why
// this text could not be read.
ServerMessage ParseServerMessage(std::string_view text) {
  return WithParsed(text, [](const boost::system::error_code& ec, const json::value& document) {
    ServerMessage result;
    if (ec) {
      result.message = "not valid JSON: " + ec.message();
      return result;
    }
    const json::object* message = document.if_object();
    const json::value* op = message != nullptr ? message->if_contains("op") : nullptr;
    if (op == nullptr || !op->is_string()) {
      result.message = "not a message: no \"op\"";
      return result;
    }
    const std::string_view name = op->get_string();
    if (name != "snapshot" && name != "update" && name != "error" && name != "ack") {
      result.message = "unknown op " + QuoteForMessage(name);
      return result;
    }
    if (const json::value* id = message->if_contains("id")) {
      std::string error;
      // The reason goes into a local first and is copied to message only on failure.
      if (!ParseId(*id, result.id, error)) {
        result.message = error;
        return result;
      }
    }
    if (name == "ack") {
      if (const json::value* refused = message->if_contains("refused")) {
        if (!refused->is_string()) {
          result.message = "\"refused\" must be a string";
          return result;
        }
        result.refused = refused->get_string();
      }
      result.op = name;
      return result;
    }
    if (name == "error") {
      const json::value* reason = message->if_contains("message");
      if (reason == nullptr || !reason->is_string()) {
        result.message = "an error without a \"message\"";
        return result;
      }
      result.op = name;
      result.message = reason->get_string();
      return result;
    }
    if (name == "snapshot") {
      // A 1.0 server sends none.
      if (const json::value* version = message->if_contains("version")) {
        if (!version->is_string()) {
          result.message = "\"version\" must be a string";
          return result;
        }
        result.version = version->get_string();
      }
    }
    if (const json::value* more = message->if_contains("more")) {
      if (!more->is_bool()) {
        result.message = "\"more\" must be true or false";
        return result;
      }
      result.more = more->get_bool();
    }
    if (const json::value* deleted = message->if_contains("deleted")) {
      const json::array* keys = deleted->if_array();
      if (keys == nullptr) {
        result.message = "\"deleted\" must be an array of keys";
        return result;
      }
      for (const json::value& key : *keys) {
        if (!key.is_string() || !IsValidKey(key.get_string())) {
          result.message = "\"deleted\" must be an array of keys";
          // Keys accepted before the bad one are dropped, so a rejected message leaves no half
          // list behind.
          result.deleted.clear();
          return result;
        }
        result.deleted.emplace_back(key.get_string());
      }
    }
    const json::value* entries = message->if_contains("entries");
    // Required even when a message only deletes; the encoder writes an empty array in that case.
    if (entries == nullptr) {
      result.message = "a " + std::string(name) + " without \"entries\"";
      result.deleted.clear();
      return result;
    }
    // Applies the same rules as for a client's batch, key and size checks included. On failure the
    // deleted keys read earlier go too.
    if (!ParseEntryArray(*entries, result.entries, result.message)) {
      result.entries.clear();
      result.deleted.clear();
      return result;
    }
    result.op = name;
    return result;
  });
}

// These names are part of the protocol and TypeOfName searches them, so they must stay distinct,
// and changing one changes what clients have to send.
std::string_view TypeName(ValueType type) {
  switch (type) {
    case KORVO_BOOLEAN:
      return "boolean";
    case KORVO_DOUBLE:
      return "double";
    case KORVO_STRING:
      return "string";
    case KORVO_BOOLEAN_ARRAY:
      return "boolean[]";
    case KORVO_DOUBLE_ARRAY:
      return "double[]";
    case KORVO_STRING_ARRAY:
      return "string[]";
    default:
      return "unassigned";
  }
}

std::string FormatDouble(double value) {
  std::string out;
  AppendDouble(out, value);
  // Only the values that are not finite come with quotes, which belong to JSON and not to plain
  // text: "NaN" has five characters, and the middle three are returned. AppendDouble writes at
  // least one character, so front is valid.
  if (out.front() == '"') return out.substr(1, out.size() - 2);
  return out;
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace korvo::server
