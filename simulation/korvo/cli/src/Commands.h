// The command line's commands, run against a server once the arguments have been read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Values.h"
#include "korvo/Korvo.h"
#include "korvo/cli/OperatorWill.h"
#include "korvo/server/Address.h"
#include "korvo/server/Recording.h"

namespace korvo::cli {

inline constexpr int kFailure = 1;
inline constexpr int kBadUsage = 2;

// Every command but watch ends within this unless --timeout says otherwise; watch connects
// within it.
inline constexpr double kDefaultTimeoutSeconds = 10;

// How long the server waits for a silent command line that left a will (`set --hold`, a
// replay) before it writes the will.
inline constexpr int kHoldKeepAliveMs = 1000;

// What the command line was asked to do, once its arguments have been read.
struct Request {
  enum class Command { kGet, kLs, kSet, kWait, kWatch, kDelete, kReplay };
  Command command = Command::kGet;
  server::HostPort server;
  std::string token;
  std::optional<double> timeout;
  std::string key;           // get, set, wait, delete
  std::string prefix = "/";  // ls, watch, delete --prefix
  bool json = false;         // get, ls, watch
  // set: the value, and without --type its text too (an array for an entry that holds one
  // takes the entry's type)
  std::shared_ptr<Value> value;
  std::optional<std::string> untypedText;
  bool create = false;
  bool noCheck = false;
  bool hold = false;
  // wait
  Condition condition;
  // watch
  bool withTime = false;
  std::optional<std::size_t> count;
  // delete: the prefix rather than the key
  bool byPrefix = false;
  // replay: the file's name and what it holds
  std::string file;
  std::shared_ptr<const server::Recording> recording;
  bool stopOnError = true;
};

// Connects, runs the command and returns the exit status; the messages go to standard error.
int Run(const Request& request);

}  // namespace korvo::cli
