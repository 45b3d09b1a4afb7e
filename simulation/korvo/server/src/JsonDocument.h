// One message's JSON text read into a document, its numbers exactly as written.
#pragma once

#include <boost/json.hpp>
#include <string_view>

namespace korvo::server {

// The document of `text`, held in a buffer inside this object for the common short message
// (longer ones take more from the heap). Numbers with a fraction or an exponent are converted
// again from their text by std::from_chars: Boost.JSON 1.81 rounds some long literals one unit
// in the last place off, so a client's value would not be stored exactly as written.
class JsonDocument {
 public:
  explicit JsonDocument(std::string_view text);
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Why `text` is not one JSON value (extra data after it included); no error when it is.
  const boost::system::error_code& GetError() const { return m_error; }
  // The value; null when there is an error.
  const boost::json::value& GetValue() const { return m_value; }

 private:
  unsigned char m_storage[4096];
  boost::json::monotonic_resource m_resource;
  boost::system::error_code m_error;  // before m_value, which is parsed into it
  boost::json::value m_value;
};

}  // namespace korvo::server
