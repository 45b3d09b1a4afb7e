// korvo: reads, writes, deletes and waits for the entries of a Korvo table service over the
// network. This file reads the command line, one function for each command's options;
// Commands.cpp runs what it asks, and Usage.cpp says what is wrong with one it refuses.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Format.h"
#include "Usage.h"
#include "Values.h"
#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace {

using korvo::cli::EscapeText;
using korvo::cli::kBadUsage;
using korvo::cli::QuoteText;
using korvo::cli::Request;

// What the command line holds once it is read: the request, and the words that are checked
// or converted only once every option is in.
struct Arguments {
  Request request;
  std::string connect = std::string(korvo::server::kDefaultAddress) + ":" +
                        std::to_string(korvo::server::kDefaultPort);
  // set: the value as written and its type.
  std::string value;
  std::string type;
  // wait: plain strings, since CLI11 would read "[1,2]" into a vector as a list of two.
  std::string equals;
  std::string differs;
  // delete: the key, or the prefix with --prefix.
  std::string target;
  // replay: what a refused write does.
  std::string replayErrors = "stop";
};

// A command: its options, and what completes the request once they are read; that returns
// false, having said why on standard error, for words that do not fit.
struct Command {
  CLI::App* app;
  std::function<bool(Arguments&)> complete;
};

// Whether a word that korvo is to send is valid UTF-8, saying so when it is not: a server
// closes the connection on text that is not, with no answer to tell why.
bool SendableWord(std::string_view what, std::string_view word) {
  if (korvo::cli::IsValidUtf8(word)) return true;
  std::cerr << "korvo: the " << what << " " << QuoteText(word) << " is not valid UTF-8\n";
  return false;
}

// Whether `text` can be a key (`what` "key") or start one ("prefix"; empty for every key),
// saying why not when it cannot: every key starts with "/", so without it no entry would
// ever be found, listed or waited for, and a typo would pass for an empty table.
bool Rooted(std::string_view what, const std::string& text) {
  if (text.starts_with('/') || (what == "prefix" && text.empty())) return true;
  std::cerr << "korvo: " << QuoteText(text) << " is no " << what << ": every key starts with \"/\"";
  if (!text.empty()) std::cerr << "; did you mean " << QuoteText("/" + text) << "?";
  std::cerr << '\n';
  return false;
}

// A command that reads keys under a prefix (ls, watch): the prefix is checked.
std::function<bool(Arguments&)> UnderPrefix(Request::Command command) {
  return [command](Arguments& arguments) {
    arguments.request.command = command;
    return Rooted("prefix", arguments.request.prefix);
  };
}

// A number option's check, with a message that says what is expected.
CLI::Validator NumberCheck(std::string expected, bool (*fits)(double)) {
  return CLI::Validator(
      [expected = std::move(expected), fits](std::string& text) {
        const auto number = korvo::cli::ParseFiniteNumber(text);
        return number && fits(*number) ? std::string()
                                       : "expected " + expected + ", got " + QuoteText(text);
      },
      "");
}

// The options before or after the command.
void AddCommonOptions(CLI::App& app, Arguments& arguments) {
  app.add_option("--connect", arguments.connect,
                 "The server, ADDR:PORT ([ADDR]:PORT for IPv6); before or after the command")
      ->type_name("ADDR:PORT")
      ->envname("KORVO_CONNECT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            const auto address = korvo::server::ParseHostPort(text);
            // Port 0 asks a listener for any free port: no server is ever reached there.
            if (address && address->port == 0) {
              return std::string(
                  "port 0 (from --connect or KORVO_CONNECT) names no server: give the port "
                  "the host listens on, 7355 unless told otherwise");
            }
            return address ? std::string()
                           : "expected ADDR:PORT (from --connect or KORVO_CONNECT), got " +
                                 QuoteText(text);
          },
          ""));
  app.add_option("--token", arguments.request.token,
                 "The server's token, for a host that listens beyond loopback (KORVO_TOKEN is "
                 "better: a command line shows in the process list)")
      ->type_name("TOKEN")
      ->envname("KORVO_TOKEN")
      ->check(CLI::Validator(
          [](std::string& text) {
            // No server's token has another character: a line end read with it from a file,
            // or a space pasted with it, would be sent (a line end splitting the request) and
            // refused with a bare 400. The token itself is not repeated: output may be logged.
            return korvo::server::IsTokenText(text)
                       ? std::string()
                       : "the token (from --token or KORVO_TOKEN) holds characters that no "
                         "token has (a space or a line end, say); a token is letters, digits "
                         "and - . _ ~";
          },
          ""));
  app.add_option("--timeout", arguments.request.timeout,
                 "End the command with status 1 after this long, name resolution, connecting "
                 "(tried again while nothing listens yet) and closing included (default 10; "
                 "watch and the hold of set --hold: no limit, but they connect within 10)")
      ->type_name("SECONDS")
      ->check(NumberCheck("a number of seconds, 0 or more", [](double n) { return n >= 0; }));
}

Command AddGet(CLI::App& app, Arguments& arguments) {
  CLI::App* get = app.add_subcommand("get", "Prints the value of an entry.");
  get->add_option("KEY", arguments.request.key,
                  "The entry's full key, /sim/DS_CONTROL/timing_hz for instance")
      ->required();
  get->add_flag("--json", arguments.request.json,
                "Print the entry as a JSON object: key, type, value");
  return {get, [](Arguments& parsed) {
            parsed.request.command = Request::Command::kGet;
            return Rooted("key", parsed.request.key);
          }};
}

Command AddSet(CLI::App& app, Arguments& arguments) {
  Request& request = arguments.request;
  CLI::App* set = app.add_subcommand(
      "set",
      "Writes an entry and prints the value in force once the server's listeners have "
      "answered: KEY = VALUE, with \"(written back)\" when they replaced it. Without --type, "
      "true and false are booleans, numbers doubles and anything else a string, but a JSON "
      "array for an entry that holds an array of that type is one.");
  set->add_option("KEY", request.key, "The entry's full key")->required();
  set->add_option("VALUE", arguments.value,
                  "The value; with --type double also NaN, Infinity, -Infinity; with an array "
                  "type a JSON array: set KEY --type double[] '[0.5, 2]'. A value that starts "
                  "with - and is not a number goes after --: set KEY --type double -- -Infinity")
      ->required();
  set->add_option("--type", arguments.type, "The value's type")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]", "string[]"}));
  set->add_flag("--create", request.create,
                "The entry is meant to be new: no warning when it did not exist");
  set->add_flag("--no-check", request.noCheck, "Exit 0 even when the value in force differs");
  set->add_flag("--hold", request.hold,
                "After the write, keep the connection until Ctrl-C or SIGTERM (exit 0) with a "
                "will that disables the robot (/sim/DS_CONTROL/mode/enabled? false) however "
                "it ends: Ctrl-C, korvo killed, the connection lost, or korvo silent (paused) "
                "for a second; a held start of the practice match (/sim/MATCH/command start) "
                "also aborts the match, and a held joystick's axes, buttons or povs go back to "
                "rest");
  return {set, [](Arguments& parsed) {
            parsed.request.command = Request::Command::kSet;
            if (!SendableWord("key", parsed.request.key) || !SendableWord("value", parsed.value)) {
              return false;
            }
            parsed.request.value = korvo::cli::MakeValue(parsed.value, parsed.type);
            if (parsed.type.empty()) parsed.request.untypedText = parsed.value;
            if (!parsed.request.value) {
              std::cerr << "korvo: " << QuoteText(parsed.value) << " is not a " << parsed.type
                        << " value"
                        << (parsed.type.ends_with("[]") ? " (a JSON array, [] for none)" : "")
                        << '\n';
              return false;
            }
            return true;
          }};
}

Command AddLs(CLI::App& app, Arguments& arguments) {
  CLI::App* ls =
      app.add_subcommand("ls", "Lists the entries: key, type and value, one entry a line.");
  ls->add_option("PREFIX", arguments.request.prefix, "Only keys that start with this")
      ->capture_default_str();
  ls->add_flag("--json", arguments.request.json, "Print one JSON array of entry objects");
  return {ls, UnderPrefix(Request::Command::kLs)};
}

Command AddWait(CLI::App& app, Arguments& arguments) {
  korvo::cli::Condition& condition = arguments.request.condition;
  CLI::App* wait = app.add_subcommand(
      "wait",
      "Waits until an entry meets every condition given, then prints its value. Exits 1 when "
      "the time runs out, saying what the entry held.");
  wait->add_option("KEY", arguments.request.key, "The entry's full key")->required();
  CLI::Option* equals =
      wait->add_option("VALUE", arguments.equals,
                       "The value to wait for, read as the entry's type (arrays as JSON)");
  CLI::Option* differs =
      wait->add_option("--not", arguments.differs, "Wait until the entry holds another value")
          ->type_name("VALUE");
  const auto anyNumber = NumberCheck("a finite number", [](double) { return true; });
  wait->add_option("--ge", condition.atLeast, "Wait until the entry is a number >= this")
      ->type_name("NUMBER")
      ->check(anyNumber);
  wait->add_option("--le", condition.atMost, "Wait until the entry is a number <= this")
      ->type_name("NUMBER")
      ->check(anyNumber);
  return {
      wait, [equals, differs](Arguments& parsed) {
        parsed.request.command = Request::Command::kWait;
        if (!Rooted("key", parsed.request.key)) return false;
        korvo::cli::Condition& met = parsed.request.condition;
        if (equals->count() > 0) met.equals = parsed.equals;
        if (differs->count() > 0) met.differs = parsed.differs;
        if (met.Empty()) {
          std::cerr << "korvo: wait needs a VALUE, --not VALUE, --ge NUMBER or --le NUMBER\n";
          return false;
        }
        // Conditions that no value meets would wait out the whole timeout, or for ever.
        if (met.atLeast && met.atMost && *met.atLeast > *met.atMost) {
          std::cerr << "korvo: no number is " << met.Describe() << ": the wait would never end\n";
          return false;
        }
        if (met.equals && met.differs && *met.equals == *met.differs) {
          std::cerr << "korvo: no value is " << met.Describe() << ": the wait would never end\n";
          return false;
        }
        return true;
      }};
}

Command AddWatch(CLI::App& app, Arguments& arguments) {
  Request& request = arguments.request;
  CLI::App* watch = app.add_subcommand(
      "watch",
      "Prints the current entries, then a line for every change (KEY<tab>deleted for an "
      "entry deleted), until Ctrl-C, --count or --timeout.");
  watch->add_option("PREFIX", request.prefix, "Only keys that start with this")
      ->capture_default_str();
  watch->add_flag("--json", request.json, "One JSON object a line");
  watch->add_flag("--time", request.withTime,
                  "Start each line with the time it was received (UTC)");
  watch
      ->add_option("--count", request.count,
                   "Stop after this many lines, the current entries included; exit 1 if "
                   "--timeout comes first")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) {
            const bool digits =
                !text.empty() && text.size() <= 15 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            return digits && std::stoull(text) > 0
                       ? std::string()
                       : "expected a whole number, 1 or more, got " + QuoteText(text);
          },
          ""));
  return {watch, UnderPrefix(Request::Command::kWatch)};
}

Command AddDelete(CLI::App& app, Arguments& arguments) {
  CLI::App* remove = app.add_subcommand(
      "delete",
      "Deletes an entry that a client created, or with --prefix every such entry under a "
      "prefix, and prints \"deleted KEY\" for each. An extension's own entries and read-only "
      "ones cannot be deleted.");
  remove->add_option("KEY", arguments.target, "The entry's full key, or the prefix with --prefix")
      ->required();
  remove->add_flag("--prefix", arguments.request.byPrefix,
                   "Delete every entry under KEY that a client created; the extensions' own "
                   "entries there stay");
  return {remove, [](Arguments& parsed) {
            parsed.request.command = Request::Command::kDelete;
            if (!SendableWord(parsed.request.byPrefix ? "prefix" : "key", parsed.target)) {
              return false;
            }
            (parsed.request.byPrefix ? parsed.request.prefix : parsed.request.key) = parsed.target;
            return true;
          }};
}

Command AddReplay(CLI::App& app, Arguments& arguments) {
  CLI::App* replay = app.add_subcommand(
      "replay",
      "Replays a recording (the host's --record, or its dashboard's Record button) against the "
      "host: each write at its time from the replay's start. On a host whose clock is manual "
      "the clock is paused, run to each write's time with /sim/CLOCK/step_ms and left paused "
      "where the recording ended (a step that another client cuts short or lengthens ends the "
      "replay, exit status 1); on any other, each write waits for its time, and the end "
      "leaves the robot disabled and the joysticks it drove at rest. A write the "
      "table refuses is reported with its line and what the table said. Exit status 1 when "
      "one was; --timeout bounds each answer of the host (default 10 s), not the replay.");
  replay->add_option("FILE", arguments.request.file, "The recording")
      ->type_name("")
      ->required()
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  replay
      ->add_option("--replay-errors", arguments.replayErrors,
                   "At a write the table refuses: stop the replay there, or continue with the "
                   "next")
      ->type_name("stop|continue")
      ->capture_default_str()
      ->check(CLI::IsMember({"stop", "continue"}).description(""));
  return {replay, [](Arguments& parsed) {
            Request& request = parsed.request;
            request.command = Request::Command::kReplay;
            request.stopOnError = parsed.replayErrors == "stop";
            std::string error;
            std::optional<korvo::server::Recording> recording =
                korvo::server::ReadRecordingFile(request.file, error);
            if (!recording) {
              std::cerr << "korvo: cannot replay " << QuoteText(request.file) << ": "
                        << EscapeText(error) << '\n';
              return false;
            }
            if (recording->cutShort != 0) {
              std::cerr << "korvo: " << EscapeText(request.file) << ": line " << recording->cutShort
                        << " is cut short (the recording was not ended); it is left out\n";
            }
            request.recording =
                std::make_shared<const korvo::server::Recording>(std::move(*recording));
            return true;
          }};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Reads, writes, deletes and waits for the entries of a Korvo table service over the "
      "network.\nExit status: 0 success, 1 failure (no connection, refused or written-back "
      "write, time out), 2 bad usage."};
  app.require_subcommand(1);
  app.fallthrough();
  Arguments arguments;
  AddCommonOptions(app, arguments);
  const std::vector<Command> commands = {AddGet(app, arguments),   AddSet(app, arguments),
                                         AddLs(app, arguments),    AddWait(app, arguments),
                                         AddWatch(app, arguments), AddDelete(app, arguments),
                                         AddReplay(app, arguments)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return korvo::cli::ParseFailure(app, error, argc, argv);
  }

  arguments.request.server = *korvo::server::ParseHostPort(arguments.connect);
  const auto chosen = std::find_if(commands.begin(), commands.end(),
                                   [](const Command& command) { return command.app->parsed(); });
  if (!chosen->complete(arguments)) return kBadUsage;
  return korvo::cli::Run(arguments.request);
}
