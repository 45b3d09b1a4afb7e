#include "Commands.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Client.h"
#include "Format.h"
#include "Replay.h"
#include "korvo/Instance.h"
#include "korvo/cli/Suggest.h"
#include "korvo/server/Protocol.h"

namespace korvo::cli {
namespace {

using server::ServerMessage;

// The id of the one request a command makes that the server answers (a set, a subscribe, a
// delete); the will of `set --hold` goes first with its own.
constexpr std::string_view kRequestId = "1";
constexpr std::string_view kWillId = "\"will\"";

std::string Seconds(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

const Value* Find(const std::vector<EntryUpdate>& entries, std::string_view key) {
  for (const auto& entry : entries) {
    if (entry.key == key && entry.value) return entry.value.get();
  }
  return nullptr;
}

// Asks the server for the changes of what `prefixes` cover only. The first subscribe's
// answer is empty: the snapshot on connecting held everything. Should the server refuse, every
// change keeps coming, and the caller's own filter does the work.
void Subscribe(Client& client, std::vector<std::string> prefixes, Clock::time_point deadline) {
  if (!std::all_of(prefixes.begin(), prefixes.end(),
                   [](const std::string& prefix) { return IsValidPrefix(prefix); })) {
    return;
  }
  client.Send(server::EncodeSubscribe(prefixes, kRequestId), deadline);
}

// How a command that reads until an answer ended, as its exception.
void ThrowIfUnfinished(Client::Ending ending, const Client& client, double allowed) {
  if (ending == Client::Ending::kInterrupted) throw ClientError("interrupted");
  if (ending == Client::Ending::kTimedOut) {
    throw ClientError("no answer from " + client.Server() + " within " + Seconds(allowed));
  }
}

class Command {
 public:
  Command(const Request& request, Clock::time_point deadline, double allowed)
      : m_request(request), m_deadline(deadline), m_allowed(allowed), m_client(request.token) {}

  int Run() {
    m_snapshot = m_client.Connect(m_request.server, m_deadline);
    switch (m_request.command) {
      case Request::Command::kGet:
        return Get();
      case Request::Command::kLs:
        return Ls();
      case Request::Command::kSet:
        return Set();
      case Request::Command::kWait:
        return Wait();
      case Request::Command::kWatch:
        return Watch();
      case Request::Command::kDelete:
        return Delete();
      case Request::Command::kReplay:
        return Replay(
            m_client, m_snapshot,
            {m_request.file, m_request.recording.get(), m_request.stopOnError, m_allowed});
    }
    return kFailure;
  }

 private:
  int Get() {
    m_client.Close(m_deadline);
    const Value* found = Find(m_snapshot, m_request.key);
    if (found == nullptr) {
      std::cerr << "korvo: no entry " << EscapeText(m_request.key) << " holds a value"
                << NearestKeyHint(m_request.key) << '\n';
      return kFailure;
    }
    std::cout << (m_request.json ? EntryJson(m_request.key, *found) : PlainValue(*found)) << '\n';
    return 0;
  }

  int Ls() {
    m_client.Close(m_deadline);
    std::string out = m_request.json ? "[" : "";
    bool any = false;
    for (const auto& entry : m_snapshot) {
      if (!entry.key.starts_with(m_request.prefix) || !entry.value) continue;
      any = true;
      if (m_request.json) {
        out += (out.size() > 1 ? "," : "") + EntryJson(entry.key, *entry.value);
      } else {
        out += EntryLine(entry.key, *entry.value) + "\n";
      }
    }
    std::cout << out << (m_request.json ? "]\n" : "");
    // Nothing listed is no error, but a mistyped prefix must not pass for an empty table.
    if (!any) {
      std::cerr << "korvo: no entry under " << EscapeText(m_request.prefix) << NearestPrefixHint()
                << '\n';
    }
    return 0;
  }

  int Set() {
    const std::string& key = m_request.key;
    const Value* held = Find(m_snapshot, key);
    const bool existed = held != nullptr;
    const std::shared_ptr<Value> written = ValueToWrite(held);
    const std::vector<EntryUpdate> entries{{key, written}};
    const std::string set = server::EncodeSet(entries, kRequestId, true);
    // A server closes the connection on a message past its limit, without an answer.
    if (set.size() > server::kMaxMessageBytes) {
      std::cerr << "korvo: the write of " << EscapeText(key) << " is too large: its message is "
                << set.size() << " bytes, more than " << server::kMaxMessageBytes << '\n';
      return kFailure;
    }
    if (m_request.hold) {
      // The will goes first: however the command ends from the write on, the robot disables.
      if (Find(m_snapshot, kOperatorWillKey) == nullptr) {
        std::cerr << "korvo: --hold disables the robot (" << kOperatorWillKey
                  << " false) when it ends, and " << m_client.Server() << " has no such entry\n";
        return kFailure;
      }
      // A joystick held goes back to rest, as the dashboard's slots do.
      std::vector<EntryUpdate> atRest;
      if (auto rest = JoystickAtRest(key, *written)) atRest.push_back({key, std::move(rest)});
      const std::vector<EntryUpdate> will = OperatorWill(key == kMatchCommandKey, atRest);
      m_client.Send(server::EncodeWill(will, kHoldKeepAliveMs, kWillId, true), m_deadline);
    }
    // The server acks the set once its listeners have handled it, after every value they
    // wrote back.
    m_client.Send(set, m_deadline);
    // The last value the server reports for the key is the one in force; none means the
    // write stood.
    std::shared_ptr<Value> inForce = written;
    std::optional<std::string> refusal;
    // Why the host refused the value and wrote back the one in force, if it says.
    std::string refused;
    const auto ending = m_client.Read(
        m_deadline,
        [&](const ServerMessage& message) {
          if (message.op == "error") {
            refusal = message.message;
            return true;
          }
          for (const auto& entry : message.entries) {
            if (entry.key == key && entry.value) inForce = entry.value;
          }
          if (message.op == "ack" && message.id == kRequestId) {
            refused = message.refused;
            return true;
          }
          return false;
        },
        m_request.hold);
    ThrowIfUnfinished(ending, m_client, m_allowed);
    const bool stood = !refusal && *inForce == *written && refused.empty();
    if (m_request.hold && (refusal || (!stood && !m_request.noCheck))) {
      // A write that fails the command is not this korvo's to undo as it goes: no match of its
      // runs (a will that aborts would only put its refusal over the host's reason in
      // /sim/MATCH/message). A joystick it moved all the same (a stick past full travel,
      // written back at full travel) is let go in the shape in force.
      std::vector<EntryUpdate> atRest;
      if (!refusal && (!existed || !(*inForce == *held))) {
        if (auto rest = JoystickAtRest(key, *inForce)) atRest.push_back({key, std::move(rest)});
      }
      m_client.Send(
          server::EncodeWill(OperatorWill(false, atRest), kHoldKeepAliveMs, kWillId, true),
          m_deadline);
    }
    if (refusal) {
      std::cerr << "korvo: the server refused "
                << (m_request.hold ? "the write or its will" : "the write") << ": "
                << EscapeText(*refusal) << '\n';
      return kFailure;
    }
    if (!existed && !m_request.create) {
      std::cerr << "korvo: warning: " << EscapeText(key)
                << " did not exist; this created it (--create says that is meant)"
                << NearestKeyHint(key) << '\n';
    }
    std::cout << EscapeText(key) << " = " << ShownValue(*inForce)
              << (*inForce == *written ? (stood ? "" : " (refused)") : " (written back)")
              << std::endl;
    if (!stood && !m_request.noCheck) {
      if (!refused.empty()) {
        std::cerr << "korvo: " << EscapeText(refused) << " (--no-check accepts that)\n";
      } else if (existed && held->GetType() != written->GetType()) {
        // Most often a value typed without --type that the guess made another type.
        std::cerr << "korvo: the service wrote back another value: " << EscapeText(key)
                  << " holds a " << server::TypeName(held->GetType()) << ", and this wrote a "
                  << server::TypeName(written->GetType()) << " (--no-check accepts that)\n";
      } else {
        std::cerr << "korvo: the service wrote back another value (--no-check accepts that)\n";
      }
      return kFailure;
    }
    return m_request.hold ? Hold() : 0;
  }

  // Without --type, a JSON array for an entry that holds an array of that type is one (the
  // guess alone would make it a string, which such an entry refuses).
  std::shared_ptr<Value> ValueToWrite(const Value* held) const {
    const bool array = held != nullptr &&
                       (held->IsBooleanArray() || held->IsDoubleArray() || held->IsStringArray());
    if (array && m_request.untypedText) {
      if (auto value = MakeValue(*m_request.untypedText, server::TypeName(held->GetType()))) {
        return value;
      }
    }
    return m_request.value;
  }

  // Keeps the connection, and with it the will, until a signal; the server's pings are
  // answered meanwhile, and nothing else is asked of it.
  int Hold() {
    Subscribe(m_client, {}, m_deadline);
    std::cerr << "korvo: holding " << m_client.Server()
              << "; Ctrl-C ends it, and the robot is disabled then" << std::endl;
    const auto ending = m_client.Read(std::nullopt, [](const ServerMessage&) { return false; });
    if (ending != Client::Ending::kInterrupted) {
      std::cerr << "korvo: lost the hold on " << m_client.Server() << '\n';
      return kFailure;
    }
    return 0;
  }

  int Wait() {
    const std::string& key = m_request.key;
    std::shared_ptr<Value> current;
    for (const auto& entry : m_snapshot) {
      if (entry.key == key) current = entry.value;
    }
    bool met = current && m_request.condition.Holds(key, *current);
    if (met) {
      m_client.Close(m_deadline);
    } else {
      Subscribe(m_client, {key}, m_deadline);
      const auto ending = m_client.Read(m_deadline, [&](const ServerMessage& message) {
        for (const std::string& deleted : message.deleted) {
          if (deleted == key) current.reset();
        }
        for (const auto& entry : message.entries) {
          if (entry.key == key && entry.value) current = entry.value;
        }
        met = current && m_request.condition.Holds(key, *current);
        return met;
      });
      if (ending == Client::Ending::kInterrupted) throw ClientError("interrupted");
    }
    if (!met) {
      std::cerr << "korvo: timed out after " << Seconds(m_allowed) << " waiting for "
                << EscapeText(key) << " " << m_request.condition.Describe() << "; it holds "
                << (current ? ShownValue(*current) : "no value" + NearestKeyHint(key)) << '\n';
      return kFailure;
    }
    std::cout << PlainValue(*current) << '\n';
    return 0;
  }

  int Watch() {
    std::size_t printed = 0;
    const auto done = [&] { return m_request.count && printed >= *m_request.count; };
    const auto print = [&](const ServerMessage& message) {
      std::optional<std::chrono::system_clock::time_point> now;
      if (m_request.withTime) now = std::chrono::system_clock::now();
      // A message's deletions come before its entries, as a client applies them.
      for (const std::string& key : message.deleted) {
        if (done()) break;
        if (!key.starts_with(m_request.prefix)) continue;
        std::cout << (m_request.json ? DeletedJson(key, now) : DeletedLine(key, now)) << '\n';
        ++printed;
      }
      for (const auto& entry : message.entries) {
        if (done()) break;
        if (!entry.key.starts_with(m_request.prefix) || !entry.value) continue;
        std::cout << (m_request.json ? EntryJson(entry.key, *entry.value, now)
                                     : EntryLine(entry.key, *entry.value, now))
                  << '\n';
        ++printed;
      }
      std::cout.flush();
      if (!std::cout) throw ClientError("cannot write to standard output");
      return done();
    };
    // The current values first, so that a watcher sees the state it starts from.
    ServerMessage current;
    current.entries = m_snapshot;
    const bool finished = print(current);
    if (printed == 0) {
      std::cerr << "korvo: no entry under " << EscapeText(m_request.prefix) << " yet"
                << NearestPrefixHint() << "; watching for one\n";
    }
    if (finished) {
      m_client.Close(m_deadline);
      return 0;
    }
    Subscribe(m_client, {m_request.prefix}, m_deadline);
    const auto ending = m_client.Read(
        m_request.timeout ? std::optional(m_deadline) : std::nullopt,
        [&](const ServerMessage& message) {
          if (message.op == "error" && message.id != kRequestId) {
            std::cerr << "korvo: the server reports: " << EscapeText(message.message) << '\n';
          } else if (message.op.empty()) {
            std::cerr << "korvo: ignored a message from " << m_client.Server() << ": "
                      << EscapeText(message.message) << '\n';
          }
          return print(message);
        });
    if (ending == Client::Ending::kTimedOut && m_request.count) {
      std::cerr << "korvo: timed out after " << Seconds(m_allowed) << " with " << printed << " of "
                << *m_request.count << " lines\n";
      return kFailure;
    }
    return 0;
  }

  int Delete() {
    const std::string& target = m_request.byPrefix ? m_request.prefix : m_request.key;
    m_client.Send(server::EncodeDelete(target, m_request.byPrefix, kRequestId, true), m_deadline);
    std::vector<std::string> deleted;
    std::optional<std::string> refusal;
    const auto ending = m_client.Read(m_deadline, [&](const ServerMessage& message) {
      for (const std::string& key : message.deleted) {
        if (key.starts_with(target)) deleted.push_back(key);
      }
      if (message.op == "error" && message.id == kRequestId) {
        refusal = message.message;
        return true;
      }
      return message.op == "ack" && message.id == kRequestId;
    });
    ThrowIfUnfinished(ending, m_client, m_allowed);
    if (refusal) {
      std::cerr << "korvo: the server refused the delete: " << EscapeText(*refusal) << '\n';
      return kFailure;
    }
    std::sort(deleted.begin(), deleted.end());
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    for (const std::string& key : deleted) std::cout << "deleted " << EscapeText(key) << '\n';
    if (m_request.byPrefix && deleted.empty()) {
      std::cerr << "korvo: no entry that a client created under " << EscapeText(target)
                << "; nothing deleted\n";
    }
    return 0;
  }

  // "; did you mean KEY?" with the key at the start that is nearest to a missing `key`, or
  // nothing when none is near.
  std::string NearestKeyHint(std::string_view key) const {
    std::vector<std::string> keys;
    for (const auto& entry : m_snapshot) {
      if (entry.value && entry.key != key) keys.push_back(entry.key);
    }
    const auto nearest = Nearest(key, keys, 2);
    return nearest ? "; did you mean " + QuoteText(*nearest) + "?" : "";
  }

  // "; did you mean PREFIX?" with the start of an existing key that is nearest to the prefix
  // given, when no entry lies under it: a table ("/robot/") or a whole key.
  std::string NearestPrefixHint() const {
    std::set<std::string> starts;
    for (const auto& entry : m_snapshot) {
      if (!entry.value) continue;
      for (std::size_t slash = entry.key.find('/', 1); slash != std::string::npos;
           slash = entry.key.find('/', slash + 1)) {
        starts.insert(entry.key.substr(0, slash + 1));
      }
      starts.insert(entry.key);
    }
    const auto nearest =
        Nearest(m_request.prefix, std::vector<std::string>(starts.begin(), starts.end()), 2);
    return nearest ? "; did you mean " + QuoteText(*nearest) + "?" : "";
  }

  const Request& m_request;
  const Clock::time_point m_deadline;
  const double m_allowed;
  Client m_client;
  std::vector<EntryUpdate> m_snapshot;
};

}  // namespace

int Run(const Request& request) {
  const double allowed = request.timeout.value_or(kDefaultTimeoutSeconds);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(allowed, 1e9)));
  try {
    Command command(request, deadline, allowed);
    const int status = command.Run();
    // What could not be printed (a full disk) is no success.
    std::cout.flush();
    if (!std::cout) throw ClientError("cannot write to standard output");
    return status;
  } catch (const UsageError& error) {
    std::cerr << "korvo: " << error.what() << '\n';
    return kBadUsage;
  } catch (const ClientError& error) {
    std::cerr << "korvo: " << error.what() << '\n';
    return kFailure;
  }
}

}  // namespace korvo::cli
