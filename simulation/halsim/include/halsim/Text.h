// Text that came from elsewhere (a client's joystick name, an exception's message) made safe
// to print: it stays on one line and no escape sequence in it reaches a terminal.
#pragma once

#include <string>
#include <string_view>

#include "halsim/DriverStationSim.h"

namespace halsim {

// `text` with backslash, double quote, control characters (C0, DEL, C1) and bidirectional
// formatting characters as escapes (\\ \" \n \r \t, \u001b, \u202e), and \xNN for a byte that
// is not UTF-8. Printable text, other languages included, stays as it is.
HALSIM_API std::string EscapeText(std::string_view text);

}  // namespace halsim
