#include "Usage.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Format.h"
#include "korvo/cli/Suggest.h"

namespace korvo::cli {
namespace {

// For an unknown command: the nearest known one, or the list of them.
std::string UnknownCommand(const std::string& word, const std::vector<std::string>& commands) {
  std::string message = "korvo: unknown command " + QuoteText(word);
  if (auto nearest = NearestTypo(word, commands)) {
    return message + "; did you mean \"" + *nearest + "\"?";
  }
  message += "; the commands are";
  for (const auto& command : commands) message += " " + command;
  return message;
}

// The first word on the command line that is neither an option nor the value of one of
// `app`'s own (those that may come before the command).
std::optional<std::string> FirstWord(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> valueOptions;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_items_expected_min() == 0) continue;
    for (const std::string& name : option->get_lnames()) valueOptions.push_back("--" + name);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--")
      return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (!argument.starts_with("-")) return std::string(argument);
    if (std::find(valueOptions.begin(), valueOptions.end(), argument) != valueOptions.end()) ++i;
  }
  return std::nullopt;
}

}  // namespace

int ParseFailure(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  const auto word = FirstWord(app, argc, argv);
  const bool known = word && std::find(commands.begin(), commands.end(), *word) != commands.end();
  if (app.get_subcommands().empty() && word && !known) {
    std::cerr << UnknownCommand(*word, commands) << '\n';
    return kBadUsage;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const CLI::App* command = known ? app.get_subcommand(*word) : nullptr;
    // korvo's own options are taken before the command and after it.
    if (const auto unknown = FindUnknownOption(argc, argv, {&app, command})) {
      std::cerr << "korvo: unknown option " << QuoteText(unknown->name) << "; did you mean \""
                << unknown->nearest << "\"?\n";
      return kBadUsage;
    }
  }
  return app.exit(error) == 0 ? 0 : kBadUsage;
}

}  // namespace korvo::cli
