// The nearest of a list of words to one a user mistyped, for a message's "did you mean":
// korvo's commands, options and keys, and the host's options.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::cli {

// The candidate nearest to `word`, if one is within `most` edits.
std::optional<std::string> Nearest(std::string_view word,
                                   const std::vector<std::string>& candidates, std::size_t most);

// The candidate nearest to a mistyped command or option: a character or two off, or a third
// of a long one.
std::optional<std::string> NearestTypo(std::string_view word,
                                       const std::vector<std::string>& candidates);

// A long option on a command line that no app defines, and the nearest one they do.
struct UnknownOption {
  std::string name;  // as written, without any "=VALUE"
  std::string nearest;
};

// The first long option before any "--" in `argv` that none of `apps` (null ones skipped)
// defines, if one of theirs is near enough to be what was meant (NearestTypo).
std::optional<UnknownOption> FindUnknownOption(int argc, const char* const* argv,
                                               std::initializer_list<const CLI::App*> apps);

}  // namespace korvo::cli
