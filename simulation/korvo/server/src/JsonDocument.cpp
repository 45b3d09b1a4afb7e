/*
 * Parses a whole JSON text in one pass. Parse feeds it to basic_parser, which calls
 * DocumentBuilder back token by token; the builder pushes values onto a value_stack, and the end
 * of an object or array folds its members into one value. The last value left is released only
 * after a run without error.
 */
#include "JsonDocument.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <string>

namespace korvo::server {
namespace {

namespace json = boost::json;

// Builds a document like Boost.JSON's own parser, except that a number with a fraction or an
// exponent is converted again from its text.
class DocumentBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit DocumentBuilder(json::storage_ptr storage) { m_stack.reset(std::move(storage)); }

  json::value Release() { return m_stack.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // The object's n keys and values lie on top of the stack; push_object replaces them with one
  // object, so nesting needs no bookkeeping here.
  bool on_object_end(std::size_t n, json::error_code&) {
    m_stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    m_stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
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
  // Collects the pieces of a number until its value arrives. The callbacks for the value each
  // empty m_number, or these digits would lead the next number's text.
  bool on_number_part(json::string_view s, json::error_code&) {
    m_number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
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
    m_number.append(s.data(), s.size());
    double exact = 0;
    const char* end = m_number.data() + m_number.size();
    // Taken only when from_chars read the text to its end; otherwise the parser's d stands.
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

json::value Parse(std::string_view text, json::storage_ptr storage, boost::system::error_code& ec) {
  json::basic_parser<DocumentBuilder> parser(json::parse_options(), std::move(storage));
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops after one complete value without an error, so for "1 2" it uses less than the
  // whole text and the rest is reported here.
  if (!ec && used < text.size()) ec = json::error::extra_data;
  return ec ? json::value() : parser.handler().Release();
}

}  // namespace

// m_value's memory comes from m_resource, which must be built before it and outlive it; the
// declaration order of the members gives both.
JsonDocument::JsonDocument(std::string_view text)
    : m_resource(m_storage, sizeof m_storage), m_value(Parse(text, &m_resource, m_error)) {}

}  // namespace korvo::server
