// The host's own messages on standard error, each line written whole: they come while the
// robot program and the extensions print from threads of their own, and a line written in
// pieces would interleave with theirs on the terminal.
#pragma once

#include <iostream>
#include <sstream>

namespace halsim::detail {

// Writes the parts, as `<<` would, and a newline, in one write.
template <typename... Parts>
void Say(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts) << '\n';
  std::cerr << line.str() << std::flush;
}

}  // namespace halsim::detail
