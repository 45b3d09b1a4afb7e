/*
 * Turns a type_info into readable text with the C++ ABI's demangler, falling back on the mangled
 * name when that fails.
 */
#include "ExceptionName.h"

#include <cxxabi.h>

#include <cstdlib>

namespace halsim::detail {

std::string ExceptionTypeName(const std::type_info* type) {
  if (type == nullptr) return "an exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  // The demangler allocates with malloc; name already holds a copy, and free() accepts null.
  std::free(demangled);
  return name;
}

}  // namespace halsim::detail
