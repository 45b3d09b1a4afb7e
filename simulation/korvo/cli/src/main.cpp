// korvo: reads and writes the entries of a Korvo table service over the network.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "Client.h"
#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace {

using korvo::Value;
using korvo::server::HostPort;

constexpr std::chrono::milliseconds kTimeout{5000};

constexpr int kFailure = 1;
constexpr int kBadUsage = 2;

std::optional<double> ParseFiniteNumber(const std::string& text) {
  double number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// The value that `text` stands for: with a type, read as that type; without one, true and
// false are booleans, numbers doubles and anything else a string. Empty if it does not fit.
std::shared_ptr<Value> MakeValue(const std::string& text, const std::string& type) {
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
  return Value::MakeString(text);
}

// The value as a person reads it: strings as they are.
std::string PlainText(const Value& value) {
  if (value.IsBoolean()) return value.GetBoolean() ? "true" : "false";
  if (value.IsDouble()) return korvo::server::FormatDouble(value.GetDouble());
  return value.GetString();
}

// "KEY<tab>TYPE<tab>VALUE", strings quoted so that each entry stays on one line.
std::string EntryLine(const korvo::EntryUpdate& entry) {
  std::string line =
      entry.key + "\t" + std::string(korvo::server::TypeName(entry.value->GetType())) + "\t";
  line += entry.value->IsString() ? korvo::server::QuoteJson(entry.value->GetString())
                                  : PlainText(*entry.value);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads and writes the entries of a Korvo table service over the network."};
  app.require_subcommand(1);
  std::string connect = std::string(korvo::server::kDefaultAddress) + ":" +
                        std::to_string(korvo::server::kDefaultPort);
  app.add_option("--connect", connect, "The server to use, ADDR:PORT ([ADDR]:PORT for IPv6)")
      ->type_name("ADDR:PORT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            return korvo::server::ParseHostPort(text) ? std::string()
                                                      : "expected ADDR:PORT, got \"" + text + "\"";
          },
          ""));

  std::string key;
  std::string value;
  std::string type;
  std::string prefix = "/";

  CLI::App* get = app.add_subcommand("get", "Prints the value of an entry.");
  get->add_option("KEY", key, "The entry's full key, /sim/DS_CONTROL/timing_hz for instance")
      ->required();

  CLI::App* set = app.add_subcommand(
      "set",
      "Writes an entry. Without --type, true and false are booleans, numbers doubles and "
      "anything else a string.");
  set->add_option("KEY", key, "The entry's full key")->required();
  set->add_option("VALUE", value,
                  "The value; with --type double also NaN, Infinity, -Infinity. A value that "
                  "starts with - and is not a number goes after --: set KEY --type double -- "
                  "-Infinity")
      ->required();
  set->add_option("--type", type, "The value's type")
      ->check(CLI::IsMember({"boolean", "double", "string"}));

  CLI::App* ls =
      app.add_subcommand("ls", "Lists the entries: key, type and value, one entry a line.");
  ls->add_option("PREFIX", prefix, "Only keys that start with this")->capture_default_str();

  CLI::App* watch = app.add_subcommand(
      "watch", "Prints the current entries, then a line for every change, until Ctrl-C.");
  watch->add_option("PREFIX", prefix, "Only keys that start with this")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kBadUsage;
  }

  std::shared_ptr<Value> written;
  if (set->parsed()) {
    written = MakeValue(value, type);
    if (!written) {
      std::cerr << "korvo: \"" << value << "\" is not a " << type << " value\n";
      return kBadUsage;
    }
  }

  try {
    korvo::cli::Client client(kTimeout);
    const auto snapshot = client.Connect(*korvo::server::ParseHostPort(connect));
    if (get->parsed()) {
      client.Close();
      for (const auto& entry : snapshot) {
        if (entry.key != key) continue;
        std::cout << PlainText(*entry.value) << '\n';
        return 0;
      }
      std::cerr << "korvo: no entry " << key << " holds a value\n";
      return kFailure;
    }
    if (set->parsed()) {
      const std::vector<korvo::EntryUpdate> entries{{key, written}};
      client.Send(korvo::server::EncodeSet(entries));
      if (auto refusal = client.Finish()) {
        std::cerr << "korvo: the server refused the write: " << *refusal << '\n';
        return kFailure;
      }
      return 0;
    }
    if (ls->parsed()) {
      client.Close();
      for (const auto& entry : snapshot) {
        if (entry.key.starts_with(prefix)) std::cout << EntryLine(entry) << '\n';
      }
      return 0;
    }
    // The current values first, so that a watcher sees the state it starts from.
    for (const auto& entry : snapshot) {
      if (entry.key.starts_with(prefix)) std::cout << EntryLine(entry) << '\n';
    }
    std::cout.flush();
    while (auto message = client.Next()) {
      if (message->op != "update") continue;
      for (const auto& entry : message->entries) {
        if (entry.key.starts_with(prefix)) std::cout << EntryLine(entry) << '\n';
      }
      std::cout.flush();
    }
    return 0;
  } catch (const korvo::cli::ClientError& error) {
    std::cerr << "korvo: " << error.what() << '\n';
    return kFailure;
  }
}
