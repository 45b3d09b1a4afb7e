// korvo: reads, writes and waits for the entries of a Korvo table service over the network.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Client.h"
#include "Format.h"
#include "korvo/Instance.h"
#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace {

using korvo::EntryUpdate;
using korvo::Value;
using korvo::cli::Client;
using korvo::cli::Clock;
using korvo::cli::EscapeText;
using korvo::cli::QuoteText;

// Every command but watch ends within this unless --timeout says otherwise; watch connects
// within it.
constexpr double kDefaultTimeoutSeconds = 10;

// The id of the one request a command makes that the server answers (a set, a subscribe).
constexpr std::string_view kRequestId = "1";

constexpr int kFailure = 1;
constexpr int kBadUsage = 2;

// Bad usage found once the server has answered: a value that does not fit the entry's type.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<double> ParseFiniteNumber(const std::string& text) {
  double number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Whether `text` is one bracketed JSON array and nothing else but white space: the text goes
// into a message as the value, so anything after the array's end would be read as members of
// the message ("[1],\"x\":1").
bool IsOneArray(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  if (i == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    if (!isSpace(text[i])) return false;
  }
  return true;
}

// An array type's value from its JSON text, read by the protocol's own rules. Empty if it
// does not fit the type.
std::shared_ptr<Value> MakeArray(const std::string& text, std::string_view type) {
  if (!IsOneArray(text)) return nullptr;
  const std::string message = R"({"op":"set","entries":[{"key":"/v","type":")" + std::string(type) +
                              R"(","value":)" + text + "}]}";
  const auto parsed = korvo::server::ParseClientMessage(message);
  // Whatever the text holds, only one value of the type asked for is taken from it.
  if (!parsed.error.empty() || parsed.entries.size() != 1) return nullptr;
  const auto& value = parsed.entries.front().value;
  if (!value || korvo::server::TypeName(value->GetType()) != type) return nullptr;
  return value;
}

// The value that `text` stands for: with a type, read as that type (an array as JSON);
// without one, true and false are booleans, numbers doubles and anything else a string.
// Empty if it does not fit.
std::shared_ptr<Value> MakeValue(const std::string& text, std::string_view type) {
  if (type.ends_with("[]")) return MakeArray(text, type);
  if (type == "string") return Value::MakeString(text);
  if (type == "boolean" || type.empty()) {
    if (text == "true" || text == "false") return Value::MakeBoolean(text == "true");
    if (type == "boolean") return nullptr;
  }
  if (auto number = ParseFiniteNumber(text)) return Value::MakeDouble(*number);
  if (type == "double") {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (text == "NaN") return Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return Value::MakeDouble(kInf);
    if (text == "-Infinity") return Value::MakeDouble(-kInf);
    return nullptr;
  }
  if (!type.empty()) return nullptr;
  return Value::MakeString(text);
}

// The value as the third column of `ls` shows it: strings quoted.
std::string ShownValue(const Value& value) {
  return value.IsDouble() ? korvo::cli::NumberText(value.GetDouble())
                          : korvo::cli::ValueJson(value);
}

std::string Seconds(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate nearest to `word`, if one is within `most` edits.
std::optional<std::string> Nearest(std::string_view word,
                                   const std::vector<std::string>& candidates, std::size_t most) {
  std::optional<std::string> best;
  std::size_t bestDistance = most + 1;
  for (const auto& candidate : candidates) {
    const std::size_t gap = candidate.size() > word.size() ? candidate.size() - word.size()
                                                           : word.size() - candidate.size();
    if (gap >= bestDistance) continue;
    const std::size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

const Value* Find(const std::vector<EntryUpdate>& entries, std::string_view key) {
  for (const auto& entry : entries) {
    if (entry.key == key && entry.value) return entry.value.get();
  }
  return nullptr;
}

// What `wait` waits for; every condition given must hold.
struct Condition {
  std::optional<std::string> equals;
  std::optional<std::string> differs;
  std::optional<double> atLeast;
  std::optional<double> atMost;

  bool Empty() const { return !equals && !differs && !atLeast && !atMost; }

  std::string Describe() const {
    std::vector<std::string> parts;
    if (equals) parts.push_back("= " + EscapeText(*equals));
    if (differs) parts.push_back("not " + EscapeText(*differs));
    if (atLeast) parts.push_back(">= " + korvo::cli::NumberText(*atLeast));
    if (atMost) parts.push_back("<= " + korvo::cli::NumberText(*atMost));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " and ") + part;
    return out;
  }

  // Whether `value` of entry `key` meets the condition; throws UsageError when a value given
  // cannot be compared with it.
  bool Holds(std::string_view key, const Value& value) const {
    const auto same = [&](const std::string& text) {
      const std::string_view type = korvo::server::TypeName(value.GetType());
      const auto expected = MakeValue(text, type);
      if (!expected) {
        throw UsageError(QuoteText(text) + " is not a " + std::string(type) + " value, and " +
                         EscapeText(key) + " holds a " + std::string(type));
      }
      return *expected == value;
    };
    if (equals && !same(*equals)) return false;
    if (differs && same(*differs)) return false;
    if (atLeast || atMost) {
      if (!value.IsDouble()) {
        throw UsageError(EscapeText(key) + " holds a " +
                         std::string(korvo::server::TypeName(value.GetType())) + ", not a number");
      }
      if (atLeast && !(value.GetDouble() >= *atLeast)) return false;
      if (atMost && !(value.GetDouble() <= *atMost)) return false;
    }
    return true;
  }
};

// Asks a 1.1 server for the changes of what `prefix` covers only. The first subscribe's answer
// is empty: the snapshot on connecting held everything. Should the server refuse, every
// change keeps coming, and the caller's own filter does the work.
void Subscribe(Client& client, const std::string& prefix, Clock::time_point deadline) {
  if (client.Version().empty() || !korvo::IsValidPrefix(prefix)) return;
  const std::vector<std::string> prefixes{prefix};
  client.Send(korvo::server::EncodeSubscribe(prefixes, kRequestId), deadline);
}

// For an unknown command: the nearest known one, or the list of them.
std::string UnknownCommand(const std::string& word, const std::vector<std::string>& commands) {
  std::string message = "korvo: unknown command " + QuoteText(word);
  if (auto nearest = Nearest(word, commands, std::max<std::size_t>(2, word.size() / 3))) {
    return message + "; did you mean \"" + *nearest + "\"?";
  }
  message += "; the commands are";
  for (const auto& command : commands) message += " " + command;
  return message;
}

// The first word on the command line that is neither an option nor an option's value.
std::optional<std::string> FirstWord(int argc, char** argv,
                                     const std::vector<std::string>& valueOptions) {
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

// A number option's check, with a message that says what is expected.
CLI::Validator NumberCheck(std::string expected, bool (*fits)(double)) {
  return CLI::Validator(
      [expected = std::move(expected), fits](std::string& text) {
        const auto number = ParseFiniteNumber(text);
        return number && fits(*number) ? std::string()
                                       : "expected " + expected + ", got " + QuoteText(text);
      },
      "");
}

int main(int argc, char** argv) {
  CLI::App app{
      "Reads, writes and waits for the entries of a Korvo table service over the network.\n"
      "Exit status: 0 success, 1 failure (no connection, refused or written-back write, time "
      "out), 2 bad usage."};
  app.require_subcommand(1);
  app.fallthrough();
  std::string connect = std::string(korvo::server::kDefaultAddress) + ":" +
                        std::to_string(korvo::server::kDefaultPort);
  app.add_option("--connect", connect,
                 "The server, ADDR:PORT ([ADDR]:PORT for IPv6); before or after the command")
      ->type_name("ADDR:PORT")
      ->envname("KORVO_CONNECT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            return korvo::server::ParseHostPort(text)
                       ? std::string()
                       : "expected ADDR:PORT (from --connect or KORVO_CONNECT), got " +
                             QuoteText(text);
          },
          ""));
  std::optional<double> timeout;
  app.add_option("--timeout", timeout,
                 "End the command with status 1 after this long, name resolution and connecting "
                 "included (default 10; watch: no limit, but connects within 10)")
      ->type_name("SECONDS")
      ->check(NumberCheck("a number of seconds, 0 or more", [](double n) { return n >= 0; }));

  std::string key;
  std::string value;
  std::string type;
  std::string prefix = "/";
  bool json = false;

  CLI::App* get = app.add_subcommand("get", "Prints the value of an entry.");
  get->add_option("KEY", key, "The entry's full key, /sim/DS_CONTROL/timing_hz for instance")
      ->required();
  get->add_flag("--json", json, "Print the entry as a JSON object: key, type, value");

  CLI::App* set = app.add_subcommand(
      "set",
      "Writes an entry and prints the value in force once the server's listeners have "
      "answered: KEY = VALUE, with \"(written back)\" when they replaced it. Without --type, "
      "true and false are booleans, numbers doubles and anything else a string.");
  set->add_option("KEY", key, "The entry's full key")->required();
  set->add_option("VALUE", value,
                  "The value; with --type double also NaN, Infinity, -Infinity; with an array "
                  "type a JSON array: set KEY --type double[] '[0.5, 2]'. A value that starts "
                  "with - and is not a number goes after --: set KEY --type double -- -Infinity")
      ->required();
  set->add_option("--type", type, "The value's type")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]", "string[]"}));
  bool create = false;
  set->add_flag("--create", create,
                "The entry is meant to be new: no warning when it did not exist");
  bool noCheck = false;
  set->add_flag("--no-check", noCheck, "Exit 0 even when the value in force differs");

  CLI::App* ls =
      app.add_subcommand("ls", "Lists the entries: key, type and value, one entry a line.");
  ls->add_option("PREFIX", prefix, "Only keys that start with this")->capture_default_str();
  ls->add_flag("--json", json, "Print one JSON array of entry objects");

  CLI::App* wait = app.add_subcommand(
      "wait",
      "Waits until an entry meets every condition given, then prints its value. Exits 1 when "
      "the time runs out, saying what the entry held.");
  Condition condition;
  wait->add_option("KEY", key, "The entry's full key")->required();
  // Plain strings: CLI11 would read "[1,2]" into a vector as a list of two.
  std::string equals;
  CLI::Option* equalsOption = wait->add_option(
      "VALUE", equals, "The value to wait for, read as the entry's type (arrays as JSON)");
  std::string differs;
  CLI::Option* differsOption =
      wait->add_option("--not", differs, "Wait until the entry holds another value")
          ->type_name("VALUE");
  const auto anyNumber = NumberCheck("a finite number", [](double) { return true; });
  wait->add_option("--ge", condition.atLeast, "Wait until the entry is a number >= this")
      ->type_name("NUMBER")
      ->check(anyNumber);
  wait->add_option("--le", condition.atMost, "Wait until the entry is a number <= this")
      ->type_name("NUMBER")
      ->check(anyNumber);

  CLI::App* watch = app.add_subcommand(
      "watch",
      "Prints the current entries, then a line for every change, until Ctrl-C, --count or "
      "--timeout.");
  watch->add_option("PREFIX", prefix, "Only keys that start with this")->capture_default_str();
  watch->add_flag("--json", json, "One JSON object a line");
  bool withTime = false;
  watch->add_flag("--time", withTime, "Start each line with the time it was received (UTC)");
  std::optional<std::size_t> count;
  watch
      ->add_option("--count", count,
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::vector<std::string> commands;
    for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
    const auto word = FirstWord(argc, argv, {"--connect", "--timeout"});
    if (app.get_subcommands().empty() && word &&
        std::find(commands.begin(), commands.end(), *word) == commands.end()) {
      std::cerr << UnknownCommand(*word, commands) << '\n';
      return kBadUsage;
    }
    return app.exit(error) == 0 ? 0 : kBadUsage;
  }

  std::shared_ptr<Value> written;
  if (set->parsed()) {
    written = MakeValue(value, type);
    if (!written) {
      std::cerr << "korvo: " << QuoteText(value) << " is not a " << type << " value"
                << (type.ends_with("[]") ? " (a JSON array, [] for none)" : "") << '\n';
      return kBadUsage;
    }
  }
  if (equalsOption->count() > 0) condition.equals = equals;
  if (differsOption->count() > 0) condition.differs = differs;
  if (wait->parsed() && condition.Empty()) {
    std::cerr << "korvo: wait needs a VALUE, --not VALUE, --ge NUMBER or --le NUMBER\n";
    return kBadUsage;
  }

  const auto start = Clock::now();
  const auto limit = [&](double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(std::min(seconds, 1e9)));
  };
  const auto deadline = limit(timeout.value_or(kDefaultTimeoutSeconds));
  const double allowed = timeout.value_or(kDefaultTimeoutSeconds);

  try {
    Client client;
    const auto snapshot = client.Connect(*korvo::server::ParseHostPort(connect), deadline);

    if (get->parsed()) {
      client.Close();
      const Value* found = Find(snapshot, key);
      if (found == nullptr) {
        std::cerr << "korvo: no entry " << EscapeText(key) << " holds a value\n";
        return kFailure;
      }
      std::cout << (json ? korvo::cli::EntryJson(key, *found) : korvo::cli::PlainValue(*found))
                << '\n';
      return 0;
    }

    if (ls->parsed()) {
      client.Close();
      std::string out = json ? "[" : "";
      for (const auto& entry : snapshot) {
        if (!entry.key.starts_with(prefix) || !entry.value) continue;
        if (json) {
          out += (out.size() > 1 ? "," : "") + korvo::cli::EntryJson(entry.key, *entry.value);
        } else {
          out += korvo::cli::EntryLine(entry.key, *entry.value) + "\n";
        }
      }
      std::cout << out << (json ? "]\n" : "");
      return 0;
    }

    if (set->parsed()) {
      const bool existed = Find(snapshot, key) != nullptr;
      const std::vector<EntryUpdate> entries{{key, written}};
      // A 1.1 server acks the set once its listeners have handled it, after every value they
      // wrote back; a 1.0 server only answers a ping after the set, and what its listeners
      // write back gets a short while to arrive.
      const bool acks = !client.Version().empty();
      client.Send(korvo::server::EncodeSet(entries, acks ? kRequestId : "", acks), deadline);
      constexpr std::chrono::milliseconds kWriteBackWait{200};
      if (!acks) client.Ping(kWriteBackWait, deadline);
      // The last value the server reports for the key is the one in force; none means the
      // write stood.
      std::shared_ptr<Value> inForce = written;
      std::optional<std::string> refusal;
      const auto ending = client.Read(deadline, [&](const korvo::server::ServerMessage& message) {
        if (message.op == "error") {
          refusal = message.message;
          return true;
        }
        for (const auto& entry : message.entries) {
          if (entry.key == key && entry.value) inForce = entry.value;
        }
        return message.op == "ack" && message.id == kRequestId;
      });
      if (ending == Client::Ending::kInterrupted) throw korvo::cli::ClientError("interrupted");
      if (ending == Client::Ending::kTimedOut) {
        throw korvo::cli::ClientError("no answer from " + client.Server() + " within " +
                                      Seconds(allowed));
      }
      if (refusal) {
        std::cerr << "korvo: the server refused the write: " << EscapeText(*refusal) << '\n';
        return kFailure;
      }
      if (!existed && !create) {
        std::vector<std::string> keys;
        for (const auto& entry : snapshot) keys.push_back(entry.key);
        std::cerr << "korvo: warning: " << EscapeText(key)
                  << " did not exist; this created it (--create says that is meant)";
        if (auto nearest = Nearest(key, keys, 2)) {
          std::cerr << "; did you mean " << QuoteText(*nearest) << "?";
        }
        std::cerr << '\n';
      }
      const bool stood = *inForce == *written;
      std::cout << EscapeText(key) << " = " << ShownValue(*inForce)
                << (stood ? "" : " (written back)") << '\n';
      if (stood || noCheck) return 0;
      std::cerr << "korvo: the service wrote back another value (--no-check accepts that)\n";
      return kFailure;
    }

    if (wait->parsed()) {
      std::shared_ptr<Value> current;
      for (const auto& entry : snapshot) {
        if (entry.key == key) current = entry.value;
      }
      bool met = current && condition.Holds(key, *current);
      if (met) {
        client.Close();
      } else {
        Subscribe(client, key, deadline);
        const auto ending = client.Read(deadline, [&](const korvo::server::ServerMessage& message) {
          for (const auto& entry : message.entries) {
            if (entry.key == key && entry.value) current = entry.value;
          }
          met = current && condition.Holds(key, *current);
          return met;
        });
        if (ending == Client::Ending::kInterrupted) throw korvo::cli::ClientError("interrupted");
      }
      if (!met) {
        std::cerr << "korvo: timed out after " << Seconds(allowed) << " waiting for "
                  << EscapeText(key) << " " << condition.Describe() << "; it holds "
                  << (current ? ShownValue(*current) : "no value") << '\n';
        return kFailure;
      }
      std::cout << korvo::cli::PlainValue(*current) << '\n';
      return 0;
    }

    // watch
    std::size_t printed = 0;
    const auto print = [&](const std::vector<EntryUpdate>& entries) {
      std::optional<std::chrono::system_clock::time_point> now;
      if (withTime) now = std::chrono::system_clock::now();
      for (const auto& entry : entries) {
        if (count && printed >= *count) break;
        if (!entry.key.starts_with(prefix) || !entry.value) continue;
        std::cout << (json ? korvo::cli::EntryJson(entry.key, *entry.value, now)
                           : korvo::cli::EntryLine(entry.key, *entry.value, now))
                  << '\n';
        ++printed;
      }
      std::cout.flush();
      return count && printed >= *count;
    };
    // The current values first, so that a watcher sees the state it starts from.
    if (print(snapshot)) {
      client.Close();
      return 0;
    }
    Subscribe(client, prefix, deadline);
    const auto ending = client.Read(
        timeout ? std::optional(deadline) : std::nullopt,
        [&](const korvo::server::ServerMessage& message) {
          if (message.op == "error" && message.id != kRequestId) {
            std::cerr << "korvo: the server reports: " << EscapeText(message.message) << '\n';
          } else if (message.op.empty()) {
            std::cerr << "korvo: ignored a message from " << client.Server() << ": "
                      << EscapeText(message.message) << '\n';
          }
          return print(message.entries);
        });
    if (ending == Client::Ending::kTimedOut && count) {
      std::cerr << "korvo: timed out after " << Seconds(allowed) << " with " << printed << " of "
                << *count << " lines\n";
      return kFailure;
    }
    return 0;
  } catch (const UsageError& error) {
    std::cerr << "korvo: " << error.what() << '\n';
    return kBadUsage;
  } catch (const korvo::cli::ClientError& error) {
    std::cerr << "korvo: " << error.what() << '\n';
    return kFailure;
  }
}
