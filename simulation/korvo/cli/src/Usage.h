// What korvo says of a command line it refuses: CLI11's message, or for a mistyped command or
// option the nearest known one.
#pragma once

#include <CLI/CLI.hpp>

namespace korvo::cli {

// The exit status for a command line that CLI11 refused (or asked for help), having said
// why on standard error.
int ParseFailure(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv);

}  // namespace korvo::cli
