// The name of an exception's type as a reader knows it, for the host's messages.
#pragma once

#include <string>
#include <typeinfo>

namespace halsim::detail {

// The demangled name of `type` ("std::runtime_error", "int"); "an exception" for none.
std::string ExceptionTypeName(const std::type_info* type);

}  // namespace halsim::detail
