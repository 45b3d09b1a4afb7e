// Client messages that the protocol refuses, with a part of the error message each gives.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvo::server::testing {

// Names parameterised cases after their `name` field.
struct CaseName {
  // One functor serves several parameter types because Info is deduced: GoogleTest passes its
  // TestParamInfo for whatever struct the suite uses, and that struct only has to have a `name`
  // that converts to std::string. CloseCase and HugeFrameCase in ServerTest.cpp are named this
  // way, without a base class in common.
  template <typename Info>
  std::string operator()(const Info& param) const {
    // The first `param` is GoogleTest's wrapper, which also holds the case's index; the second is
    // the case itself. GoogleTest builds the test's full name from the returned text, so it has to
    // be non-empty, unique within the suite and made of letters, digits and underscores. That is
    // why the names are written like "BinaryFrame", with no spaces or dashes.
    return param.param.name;
  }
};

// An aggregate that RefusalCases() fills by position, so the order of the fields is part of its
// interface. A row may stop after errorPart and take the defaults for the rest, while a row that
// gives an id has to spell out validUtf8 first, as in `"unknown op", true, "-12"`. A new field
// belongs at the end with a default value; put anywhere else, it would shift what the existing
// rows mean.
struct RefusalCase {
  // Identifies the row in a failure: the server test puts it in a SCOPED_TRACE before sending the
  // text, and PrintTo prints it.
  std::string name;
  std::string text;
  // Looked for anywhere in the error message with find(), so a distinctive fragment is enough and
  // the rest of the wording may change. An empty part would match whatever came back. Where the
  // message quotes input, the part includes it, as in `invalid key "a/b"`, which also checks that
  // the right key is reported.
  std::string errorPart;
  // Whether the text can travel in a text frame (the WebSocket layer refuses invalid UTF-8).
  bool validUtf8 = true;
  // The id that the error carries, as JSON text; empty for none.
  std::string id{};

  // GoogleTest finds this through argument-dependent lookup when it prints a case. It shows the
  // name in place of a dump of the struct, whose text runs to about 65,000 bytes in the size
  // cases.
  friend void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }
};

// Returns `times` copies of the text end to end, with no separator of its own, so callers put the
// comma into the text. Zero copies give an empty string.
inline std::string RepeatedText(const std::string& text, std::size_t times) {
  std::string out;
  // Reserving the final length first avoids regrowing the string while appending. For ",1e300"
  // repeated 10800 times that is 6 * 10800 = 64,800 bytes.
  out.reserve(text.size() * times);
  // Callers write the first element themselves and repeat the others with a leading comma, so the
  // array has one element more than `times`. In SubscribeTooManyPrefixes, "/a" followed by 64
  // repeats makes 65 prefixes, one past the 64 that the error message allows.
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Builds the table anew at each call and returns it by value, so a caller owns its copy. The
// server test sends the rows one after another on a single connection and expects exactly one
// error for each. A new row therefore has to be refused, and refused without closing the
// connection: a row that is accepted brings no error and puts the replies out of step. Rows with
// good entries beside a bad one use the keys /a and /b, which the test later checks hold no value.
inline std::vector<RefusalCase> RefusalCases() {
  // A slash and 1024 letters make 1025 bytes. Nothing but the length is wrong with this key, so
  // the refusal can come from no other rule. SubscribePrefixTooLong builds a prefix of the same
  // length.
  const std::string longKey = "/" + std::string(1024, 'k');
  // Entries and elements are counted from zero in the messages: in BatchWithOneBadEntry the key
  // "b" stands third and is reported as entry 2. Rows near a limit come in pairs: id
  // 9007199254740992 is accepted and carried by the error, while 9007199254740993 is refused. The
  // two size rows have to be small enough to arrive: ArrayLargerThanAMessage is 64,857 bytes as
  // sent, under 65,536, and grows by 10,801 plus signs when encoded again;
  // StringLargerThanAMessage is 65,534 bytes as sent. Lengthening either would test the frame
  // limit instead.
  return {
      {"NotJson", "{\"op\":", "not valid JSON"},
      {"NotJsonAtAll", "hello", "not valid JSON"},
      {"Empty", "", "not valid JSON"},
      {"Array", "[{\"op\":\"set\"}]", "must be a JSON object"},
      {"Number", "5", "must be a JSON object"},
      {"String", "\"set\"", "must be a JSON object"},
      {"NoOp", R"({"key":"/a","value":1})", "needs an \"op\""},
      {"UnknownOp", R"({"op":"get","key":"/a"})", "unknown op \"get\""},
      {"DeleteWithoutTarget", R"({"op":"delete"})", "either \"key\" or \"prefix\""},
      {"DeleteKeyAndPrefix", R"({"op":"delete","key":"/a","prefix":"/"})", "either \"key\""},
      {"DeleteKeyNotString", R"({"op":"delete","key":5})", "\"key\" must be a string"},
      {"DeleteInvalidKey", R"({"op":"delete","key":"a/b"})", "invalid key \"a/b\""},
      {"DeleteInvalidPrefix", R"({"op":"delete","prefix":"/a//"})", "invalid prefix"},
      {"WillWithoutEntries", R"({"op":"will","keepalive_ms":500})", "needs \"entries\""},
      {"WillEntriesNotArray", R"({"op":"will","entries":{}})", "\"entries\" must be an array"},
      {"WillKeepAliveTooShort",
       R"({"op":"will","entries":[{"key":"/a","value":1}],"keepalive_ms":10})",
       "\"keepalive_ms\" must be from 200"},
      {"OpNotString", R"({"op":1,"key":"/a","value":1})", "unknown op"},
      {"NoKey", R"({"op":"set","value":1})", "needs a \"key\""},
      {"KeyNotString", R"({"op":"set","key":5,"value":1})", "\"key\" must be a string"},
      {"KeyWithoutSlash", R"({"op":"set","key":"a/b","value":1})", "invalid key \"a/b\""},
      {"KeyOnlySlash", R"({"op":"set","key":"/","value":1})", "invalid key"},
      {"KeyEmptyComponent", R"({"op":"set","key":"/a//b","value":1})", "invalid key"},
      {"KeyTrailingSlash", R"({"op":"set","key":"/a/","value":1})", "invalid key"},
      {"KeyTooLong", "{\"op\":\"set\",\"key\":\"" + longKey + "\",\"value\":1}", "invalid key"},
      {"KeyInvalidUtf8", "{\"op\":\"set\",\"key\":\"/a\xff\",\"value\":1}", "not valid JSON",
       false},
      {"KeyLoneSurrogate", R"({"op":"set","key":"/a\ud800","value":1})", "not valid JSON"},
      {"NoValue", R"({"op":"set","key":"/a"})", "needs a \"value\""},
      {"UnknownType", R"({"op":"set","key":"/a","type":"int","value":1})", "unknown type \"int\""},
      {"TypeNotString", R"({"op":"set","key":"/a","type":2,"value":1})", "must be a string"},
      {"BooleanGivenNumber", R"({"op":"set","key":"/a","type":"boolean","value":1})",
       "does not fit type boolean"},
      {"BooleanGivenString", R"({"op":"set","key":"/a","type":"boolean","value":"true"})",
       "does not fit type boolean"},
      {"DoubleGivenWord", R"({"op":"set","key":"/a","type":"double","value":"fast"})",
       "does not fit type double"},
      {"DoubleGivenLowerNan", R"({"op":"set","key":"/a","type":"double","value":"nan"})",
       "does not fit type double"},
      {"DoubleGivenBoolean", R"({"op":"set","key":"/a","type":"double","value":true})",
       "does not fit type double"},
      {"DoubleOverflowingLiteral", R"({"op":"set","key":"/a","value":1e400})",
       "does not fit type double"},
      {"StringGivenNumber", R"({"op":"set","key":"/a","type":"string","value":5})",
       "does not fit type string"},
      {"NullValue", R"({"op":"set","key":"/a","value":null})", "must be a boolean"},
      {"UntypedArray", R"({"op":"set","key":"/a","value":[1]})", "an array needs a \"type\""},
      {"UntypedEmptyArray", R"({"op":"set","key":"/a","value":[]})", "an array needs a"},
      {"BooleanArrayGivenScalar", R"({"op":"set","key":"/a","type":"boolean[]","value":true})",
       "value of \"/a\" does not fit type boolean[]"},
      {"BooleanArrayGivenNumber", R"({"op":"set","key":"/a","type":"boolean[]","value":[true,0]})",
       "element 1 of \"/a\" does not fit type boolean[]"},
      {"DoubleArrayGivenBoolean", R"({"op":"set","key":"/a","type":"double[]","value":[1,false]})",
       "element 1 of \"/a\" does not fit type double[]"},
      {"DoubleArrayGivenWord", R"({"op":"set","key":"/a","type":"double[]","value":["nan"]})",
       "element 0 of \"/a\" does not fit type double[] (a finite number"},
      {"DoubleArrayOverflowingLiteral",
       R"({"op":"set","key":"/a","type":"double[]","value":[1,2,1e400]})",
       "element 2 of \"/a\" does not fit type double[]"},
      {"DoubleArrayGivenString", R"({"op":"set","key":"/a","type":"double[]","value":"1,2"})",
       "value of \"/a\" does not fit type double[]"},
      {"StringArrayGivenNumber", R"({"op":"set","key":"/a","type":"string[]","value":["a",1]})",
       "element 1 of \"/a\" does not fit type string[]"},
      {"StringArrayGivenNull", R"({"op":"set","key":"/a","type":"string[]","value":[null]})",
       "element 0 of \"/a\" does not fit type string[]"},
      {"NestedArray", R"({"op":"set","key":"/a","type":"double[]","value":[[1]]})",
       "element 0 of \"/a\" does not fit type double[]"},
      {"ArrayTypeGivenScalar", R"({"op":"set","key":"/a","type":"double","value":[1]})",
       "does not fit type double"},
      {"UnknownArrayType", R"({"op":"set","key":"/a","type":"int[]","value":[1]})",
       "unknown type \"int[]\""},
      {"BooleanArrayGivenString", R"({"op":"set","key":"/a","type":"boolean[]","value":["true"]})",
       "element 0 of \"/a\" does not fit type boolean[]"},
      {"BooleanArrayGivenNull", R"({"op":"set","key":"/a","type":"boolean[]","value":[true,null]})",
       "element 1 of \"/a\" does not fit type boolean[]"},
      {"BooleanArrayGivenObject", R"({"op":"set","key":"/a","type":"boolean[]","value":{}})",
       "value of \"/a\" does not fit type boolean[]"},
      {"DoubleArrayGivenNull", R"({"op":"set","key":"/a","type":"double[]","value":[null]})",
       "element 0 of \"/a\" does not fit type double[]"},
      {"DoubleArrayGivenShortInfinity",
       R"({"op":"set","key":"/a","type":"double[]","value":["Infinity","inf"]})",
       "element 1 of \"/a\" does not fit type double[]"},
      {"StringArrayGivenBoolean", R"({"op":"set","key":"/a","type":"string[]","value":["a",true]})",
       "element 1 of \"/a\" does not fit type string[]"},
      {"StringArrayGivenObject", R"({"op":"set","key":"/a","type":"string[]","value":[{}]})",
       "element 0 of \"/a\" does not fit type string[]"},
      {"StringArrayGivenString", R"({"op":"set","key":"/a","type":"string[]","value":"a"})",
       "value of \"/a\" does not fit type string[]"},
      {"BatchWithABadArrayElement",
       R"({"op":"set","entries":[{"key":"/a","type":"double[]","value":[1]},)"
       R"({"key":"/b","type":"string[]","value":["x",2]}]})",
       "entry 1: element 1 of \"/b\" does not fit type string[]"},
      {"DoubleGivenShortInfinity", R"({"op":"set","key":"/a","type":"double","value":"inf"})",
       "does not fit type double"},
      {"DoubleGivenSignedInfinity",
       R"({"op":"set","key":"/a","type":"double","value":"+Infinity"})",
       "does not fit type double"},
      // 1e300 is written back as 1e+300: re-encoded, the entry no longer fits in a message.
      {"ArrayLargerThanAMessage",
       "{\"op\":\"set\",\"key\":\"/a\",\"type\":\"double[]\",\"value\":[1e300" +
           RepeatedText(",1e300", 10800) + "]}",
       "is too large"},
      // Untyped, the string is sent without the "type" that the server writes with it.
      {"StringLargerThanAMessage",
       "{\"op\":\"set\",\"key\":\"/a\",\"value\":\"" + std::string(65500, 's') + "\"}",
       "is too large"},
      {"ObjectValue", R"({"op":"set","key":"/a","value":{}})", "must be a boolean"},
      {"KeyAndEntries", R"({"op":"set","key":"/a","value":1,"entries":[]})", "not both"},
      {"EntriesNotArray", R"({"op":"set","entries":{"key":"/a","value":1}})",
       "\"entries\" must be an array"},
      {"EntryNotObject", R"({"op":"set","entries":[{"key":"/a","value":1},7]})",
       "entry 1: not an object"},
      {"BatchWithOneBadEntry",
       R"({"op":"set","entries":[{"key":"/a","value":1},{"key":"/b","value":2},)"
       R"({"key":"b","value":3}]})",
       "entry 2: invalid key"},
      {"TooDeep", std::string(40, '[') + std::string(40, ']'), "not valid JSON"},
      // Keys with control characters would forge lines and escape sequences where printed.
      {"KeyWithNewline",
       R"({"op":"set","key":"/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue",)"
       R"("value":1})",
       "invalid key \"/x\\n/sim"},
      {"KeyWithEscape", R"({"op":"set","key":"/a\u001b[2J","value":1})", "without control"},
      {"KeyWithDelete", R"({"op":"set","key":"/a\u007f","value":1})", "invalid key"},
      {"KeyWithNul", R"({"op":"set","key":"/a\u0000b","value":1})", "invalid key"},
      {"KeyWithFirstControl", R"({"op":"set","key":"/\u0001","value":1})", "invalid key"},
      {"KeyWithLastControl", R"({"op":"set","key":"/a\u001f","value":1})", "invalid key"},
      {"KeyWithCarriageReturn", R"({"op":"set","key":"/a\r","value":1})", "invalid key"},
      {"KeyWithRawControl", "{\"op\":\"set\",\"key\":\"/a\x01\",\"value\":1}", "not valid JSON"},
      {"BatchKeyWithTab",
       R"({"op":"set","entries":[{"key":"/a","value":1},{"key":"/\tb","value":1}]})",
       "entry 1: invalid key"},
      // Request ids and acks.
      {"ErrorCarriesStringId", R"({"op":"set","id":"req-1","key":"a","value":1})", "invalid key",
       true, "\"req-1\""},
      {"ErrorCarriesIntegerId", R"({"op":"nope","id":-12})", "unknown op", true, "-12"},
      {"ErrorCarriesLargestId", R"({"op":"set","id":9007199254740992})", "needs a \"key\"", true,
       "9007199254740992"},
      {"ErrorCarriesSmallestId", R"({"id":-9007199254740992})", "needs an \"op\"", true,
       "-9007199254740992"},
      {"ErrorCarriesEscapedId", R"({"op":"set","id":"a\"b\u00e9","value":1})", "needs a \"key\"",
       true, "\"a\\\"b\xc3\xa9\""},
      {"IdTooLarge", R"({"op":"set","id":9007199254740993,"key":"/a","value":1})",
       "\"id\" must be a string of at most 128 bytes or an integer"},
      {"IdTooSmall", R"({"op":"set","id":-9007199254740993,"key":"/a","value":1})",
       "\"id\" must be"},
      {"IdHuge", R"({"op":"set","id":18446744073709551615,"key":"/a","value":1})",
       "\"id\" must be"},
      {"IdFraction", R"({"op":"set","id":1.5,"key":"/a","value":1})", "\"id\" must be"},
      {"IdIntegralDouble", R"({"op":"set","id":1.0,"key":"/a","value":1})", "\"id\" must be"},
      {"IdObject", R"({"op":"set","id":{},"key":"/a","value":1})", "\"id\" must be"},
      {"IdNull", R"({"op":"set","id":null,"key":"/a","value":1})", "\"id\" must be"},
      {"IdBoolean", R"({"op":"set","id":true,"key":"/a","value":1})", "\"id\" must be"},
      {"IdArray", R"({"op":"set","id":[1],"key":"/a","value":1})", "\"id\" must be"},
      {"IdExponent", R"({"op":"set","id":1e3,"key":"/a","value":1})", "\"id\" must be"},
      {"IdStringTooLong",
       "{\"op\":\"set\",\"id\":\"" + std::string(129, 'i') + "\",\"key\":\"/a\",\"value\":1}",
       "\"id\" must be"},
      {"AckNotBoolean", R"({"op":"set","id":3,"ack":1,"key":"/a","value":1})",
       "\"ack\" must be true or false", true, "3"},
      {"AckString", R"({"op":"set","ack":"true","key":"/a","value":1})", "\"ack\" must be"},
      {"AckNull", R"({"op":"set","id":"n","ack":null,"key":"/a","value":1})", "\"ack\" must be",
       true, "\"n\""},
      {"AckOnASubscribe", R"({"op":"subscribe","ack":[true],"prefixes":["/"]})", "\"ack\" must be"},
      {"AckedRefusalCarriesId", R"({"op":"set","id":8,"ack":true,"key":"/a"})", "needs a \"value\"",
       true, "8"},
      // Subscriptions.
      {"SubscribeWithoutPrefixes", R"({"op":"subscribe","id":"s"})", "needs \"prefixes\"", true,
       "\"s\""},
      {"SubscribePrefixesNotArray", R"({"op":"subscribe","prefixes":"/sim/"})",
       "\"prefixes\" must be an array of strings"},
      {"SubscribePrefixesNull", R"({"op":"subscribe","id":4,"prefixes":null})",
       "\"prefixes\" must be an array of strings", true, "4"},
      {"SubscribePrefixesObject", R"({"op":"subscribe","prefixes":{"/sim/":true}})",
       "\"prefixes\" must be an array of strings"},
      {"SubscribePrefixNull", R"({"op":"subscribe","prefixes":[null]})",
       "must be an array of strings"},
      {"SubscribePrefixNested", R"({"op":"subscribe","prefixes":[["/sim/"]]})",
       "must be an array of strings"},
      {"SubscribePrefixNotString", R"({"op":"subscribe","prefixes":["/sim/",1]})",
       "must be an array of strings"},
      {"SubscribePrefixWithoutSlash", R"({"op":"subscribe","prefixes":["sim/"]})",
       "invalid prefix \"sim/\""},
      {"SubscribeEmptyPrefix", R"({"op":"subscribe","prefixes":[""]})", "invalid prefix"},
      {"SubscribePrefixEmptyComponent", R"({"op":"subscribe","prefixes":["/sim//"]})",
       "invalid prefix"},
      {"SubscribePrefixWithControl", R"({"op":"subscribe","prefixes":["/sim/\u0007"]})",
       "invalid prefix"},
      {"SubscribePrefixWithDelete", R"({"op":"subscribe","prefixes":["/sim\u007f/"]})",
       "invalid prefix"},
      {"SubscribePrefixOnlySlashes", R"({"op":"subscribe","prefixes":["//"]})", "invalid prefix"},
      {"SubscribeBadPrefixAfterGoodOnes", R"({"op":"subscribe","prefixes":["/sim/","/","halsim"]})",
       "invalid prefix \"halsim\""},
      {"SubscribePrefixTooLong",
       "{\"op\":\"subscribe\",\"prefixes\":[\"/" + std::string(1024, 'p') + "\"]}",
       "invalid prefix"},
      {"SubscribeTooManyPrefixes",
       "{\"op\":\"subscribe\",\"prefixes\":[\"/a\"" + RepeatedText(",\"/a\"", 64) + "]}",
       "at most 64 prefixes, not 65"},
  };
}

}  // namespace korvo::server::testing
