#include "Replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <span>

#include "Commands.h"
#include "Format.h"
#include "korvo/server/Protocol.h"

namespace korvo::cli {
namespace {

using server::RecordedWrite;
using server::ServerMessage;

constexpr std::string_view kClockMode = "/sim/CLOCK/mode";
constexpr std::string_view kPaused = "/sim/CLOCK/paused?";
constexpr std::string_view kStep = "/sim/CLOCK/step_ms";
constexpr std::string_view kNow = "/sim/CLOCK/now_ms";
// What a recording holds and a replay writes, as the host's own replay: the control tables.
// Anything else (the clock's own entries above all) is a refused line.
constexpr std::string_view kReplayedPrefixes[] = {"/sim/DS_CONTROL/", "/sim/MATCH/"};
// The host takes a step of a year at most; a longer wait goes in steps of a day.
constexpr std::int64_t kLongestStepNs = 24LL * 3600 * 1'000'000'000;
// While it waits on the steady clock, the replay shows the server that it is there this often:
// it reads nothing then, so the server's pings go unanswered, and the will's keep-alive
// (kHoldKeepAliveMs) counts these messages alone.
constexpr std::chrono::milliseconds kKeepAlive{kHoldKeepAliveMs / 4};
// How far a step's end may lie from where it was due, in ms: the time goes over the network in
// milliseconds as a double, which rounds a few nanoseconds away after a year.
constexpr double kClockToleranceMs = 1e-3;

bool IsReplayedKey(std::string_view key) {
  return std::any_of(std::begin(kReplayedPrefixes), std::end(kReplayedPrefixes),
                     [key](std::string_view prefix) { return key.starts_with(prefix); });
}

class Replayer {
 public:
  Replayer(Client& client, const std::vector<EntryUpdate>& snapshot, const ReplayRequest& request)
      : m_client(client), m_request(request) {
    for (const EntryUpdate& entry : snapshot) {
      if (entry.value) m_keys.insert(entry.key);
      if (entry.key == kClockMode && entry.value && entry.value->IsString()) {
        m_manual = entry.value->GetString() == "manual";
      }
      if (entry.key == kNow && entry.value && entry.value->IsDouble()) {
        m_now = entry.value->GetDouble();
      }
    }
  }

  int Run() {
    // Only what it waits for comes: the written keys' values in force, and the step's end.
    std::set<std::string> keys{std::string(kStep)};
    // A manual clock's time while a step runs: it shows the host at work.
    if (m_manual) keys.insert(std::string(kNow));
    for (const RecordedWrite& write : m_request.recording->writes) {
      if (write.error.empty() && IsValidKey(write.entry.key) && IsReplayedKey(write.entry.key)) {
        keys.insert(write.entry.key);
      }
    }
    m_prefixes.assign(keys.begin(), keys.end());
    Request(server::EncodeSubscribe(m_prefixes, NextId()), nullptr);
    // While it replays, the replay is the operator: a korvo interrupted, killed, cut off or
    // silent for a second (stopped) leaves the robot disabled, as `set --hold` does. A replay that
    // ends takes the will back. On the manual clock it leaves the host paused as the recording
    // ended, as the host's own --replay does; on real time it writes the will first, since the
    // robot would run on as the recording left it with no operator.
    m_will = m_keys.contains(kOperatorWillKey);
    if (m_will) {
      m_abortsMatch =
          m_keys.contains(kMatchCommandKey) &&
          std::any_of(
              m_request.recording->writes.begin(), m_request.recording->writes.end(),
              [](const RecordedWrite& write) { return write.entry.key == kMatchCommandKey; });
      LeaveWill();
    }
    if (m_manual) {
      const EntryUpdate pause{std::string(kPaused), Value::MakeBoolean(true)};
      const Answer paused =
          Request(server::EncodeSet(std::span(&pause, 1), NextId(), true), &pause);
      if (!paused.refusal.empty())
        throw ClientError("cannot pause the host's clock: " + paused.refusal);
    }
    const Clock::time_point start = Clock::now();
    std::int64_t at = 0;  // the recording's time where the host stands
    std::size_t applied = 0;
    std::size_t refused = 0;
    for (const RecordedWrite& write : m_request.recording->writes) {
      MoveTo(at, write.timeNs, start);
      if (Apply(write)) {
        ++applied;
      } else {
        ++refused;
        if (m_request.stopOnError) break;
      }
    }
    if (refused == 0 || !m_request.stopOnError) {
      const auto& writes = m_request.recording->writes;
      MoveTo(at, m_request.recording->endNs.value_or(writes.empty() ? 0 : writes.back().timeNs),
             start);
    }
    const bool leftDisabled = m_will && !m_manual;
    if (leftDisabled) {
      // The will's entries as one write. The practice match refuses an abort with no match
      // running, which is no fault here.
      const std::vector<EntryUpdate> will = OperatorWill(m_abortsMatch, AtRest());
      const Answer left = Request(server::EncodeSet(will, NextId(), true), nullptr);
      if (left.error) throw ClientError("cannot leave the robot disabled: " + left.refusal);
    }
    if (m_will) Request(server::EncodeWill({}, 0, NextId(), true), nullptr);
    m_client.Close(AnswerDeadline());
    std::cout << EscapeText(m_request.path) << ": " << applied
              << (applied == 1 ? " write" : " writes") << " replayed, " << refused << " refused"
              << (refused > 0 && m_request.stopOnError ? ", the replay stopped there" : "")
              << (leftDisabled ? "; the robot is left disabled" : "") << std::endl;
    return refused == 0 ? 0 : kReplayFailure;
  }

 private:
  static constexpr int kReplayFailure = 1;

  struct Answer {
    std::shared_ptr<Value> inForce;  // the last value of the written key the host sent
    std::string refusal;             // an error, or the refusal its acknowledgement carries
    bool error = false;              // the request was refused whole
  };

  Clock::time_point AnswerDeadline() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(m_request.answerSeconds));
  }

  std::string NextId() { return std::to_string(++m_id); }

  // The will for what the replay has driven so far: the match aborted if the recording
  // starts one, the robot disabled, and each joystick it wrote at rest.
  void LeaveWill() {
    const Answer left = Request(
        server::EncodeWill(OperatorWill(m_abortsMatch, AtRest()), kHoldKeepAliveMs, NextId(), true),
        nullptr);
    if (!left.refusal.empty()) throw ClientError("cannot leave a will: " + left.refusal);
  }

  std::vector<EntryUpdate> AtRest() const {
    std::vector<EntryUpdate> atRest;
    for (const auto& [key, value] : m_atRest) atRest.push_back({key, value});
    return atRest;
  }

  // Sends a request with the id just taken and reads until its answer; for a set of `written`,
  // what the host held of its key meanwhile. A step's end seen on the way is noted.
  Answer Request(const std::string& text, const EntryUpdate* written) {
    const std::string id = std::to_string(m_id);
    const Clock::time_point deadline = AnswerDeadline();
    m_client.Send(text, deadline);
    Answer answer;
    if (written) answer.inForce = written->value;
    const auto ending = m_client.Read(
        deadline,
        [&](const ServerMessage& message) {
          Note(message);
          for (const EntryUpdate& entry : message.entries) {
            if (written && entry.key == written->key && entry.value) answer.inForce = entry.value;
          }
          if (message.id != id) return false;
          if (message.op == "error") {
            answer.refusal = message.message;
            answer.error = true;
            return true;
          }
          if (message.op == "ack") answer.refusal = message.refused;
          return message.op == "ack" || message.op == "snapshot";
        },
        true);
    Finished(ending);
    return answer;
  }

  void Note(const ServerMessage& message) {
    for (const EntryUpdate& entry : message.entries) {
      if (!entry.value || !entry.value->IsDouble()) continue;
      if (entry.key == kStep && entry.value->GetDouble() == 0) m_stepDone = true;
      if (entry.key == kNow) m_now = entry.value->GetDouble();
    }
  }

  void Finished(Client::Ending ending) {
    if (ending == Client::Ending::kInterrupted) throw ClientError("interrupted");
    if (ending == Client::Ending::kTimedOut) {
      throw ClientError("no answer from " + m_client.Server() + " within " +
                        server::FormatDouble(m_request.answerSeconds) + " s");
    }
  }

  // Brings the host to the recording's time `time`: the manual clock stepped there, or the
  // steady clock waited for.
  void MoveTo(std::int64_t& at, std::int64_t time, Clock::time_point start) {
    if (m_manual) {
      while (at < time) {
        const std::int64_t step = std::min(time - at, kLongestStepNs);
        Step(step);
        at += step;
      }
      return;
    }
    // A time past the steady clock's end is waited for without end, not wrapped into the past.
    const Clock::time_point until =
        std::chrono::nanoseconds(time) > Clock::time_point::max() - start
            ? Clock::time_point::max()
            : start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(time));
    while (Clock::now() < until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (!m_client.Pause(std::min<std::chrono::milliseconds>(left, kKeepAlive),
                          Clock::time_point::max())) {
        throw ClientError("interrupted");
      }
      // Something for the server to answer, so that it sees the replay is there.
      if (Clock::now() < until) Request(server::EncodeSubscribe(m_prefixes, NextId()), nullptr);
    }
    at = time;
  }

  void Step(std::int64_t nanoseconds) {
    const EntryUpdate step{std::string(kStep), Value::MakeDouble(double(nanoseconds) / 1e6)};
    // The host shows where its paused clock stands before it answers, and where a step ended
    // before its 0: a step that ends elsewhere was cut short (someone paused the clock) or
    // lengthened (someone stepped it too), and the writes after it would come at other times
    // than the recording's.
    const double due = m_now + step.value->GetDouble();
    m_stepDone = false;
    const Answer answer = Request(server::EncodeSet(std::span(&step, 1), NextId(), true), &step);
    if (!answer.refusal.empty()) throw ClientError("the host refused a step: " + answer.refusal);
    // A long step takes the host a while; the time it publishes as it goes (at least every
    // 0.1 s of real time while it runs) renews the wait, so that --timeout bounds how long the
    // host is silent, not how long the step takes.
    while (!m_stepDone) {
      bool moved = false;
      const auto ending = m_client.Read(
          AnswerDeadline(),
          [&](const ServerMessage& message) {
            Note(message);
            for (const EntryUpdate& entry : message.entries) moved |= entry.key == kNow;
            return m_stepDone || moved;
          },
          true);
      Finished(ending);
    }
    if (std::abs(m_now - due) > kClockToleranceMs) {
      throw ClientError("the host's clock stopped at " + NumberText(m_now) + " ms, not at " +
                        NumberText(due) +
                        " ms: another client paused or stepped it, and the replay cannot "
                        "keep to the recording's times");
    }
  }

  // Writes one line; false, having said why, when the host refused it.
  bool Apply(const RecordedWrite& write) {
    if (!write.error.empty()) return Refused(write, write.error);
    if (!IsReplayedKey(write.entry.key)) {
      return Refused(write, "not an entry of the control tables (/sim/DS_CONTROL/, /sim/MATCH/)");
    }
    if (!m_keys.contains(write.entry.key)) return Refused(write, "the table has no such entry");
    // A joystick of a new shape has the will let it go in that shape, before the write, as
    // the will goes before what it covers.
    if (auto rest = m_will ? JoystickAtRest(write.entry.key, *write.entry.value) : nullptr) {
      auto& held = m_atRest[write.entry.key];
      if (!held || !(*held == *rest)) {
        held = std::move(rest);
        LeaveWill();
      }
    }
    const Answer answer =
        Request(server::EncodeSet(std::span(&write.entry, 1), NextId(), true), &write.entry);
    const bool stood = *answer.inForce == *write.entry.value;
    // A joystick that the host kept in its old shape (a write refused or written back) is let go
    // in the shape in force: a will of the refused shape would be refused too, and leave the
    // stick where it was.
    if (const auto held = m_atRest.find(write.entry.key); held != m_atRest.end()) {
      auto rest = JoystickAtRest(write.entry.key, *answer.inForce);
      if (rest && !(*held->second == *rest)) {
        held->second = std::move(rest);
        LeaveWill();
      }
    }
    if (!answer.refusal.empty()) {
      return Refused(
          write,
          answer.refusal + (stood ? "" : " (the table holds " + ValueJson(*answer.inForce) + ")"));
    }
    if (!stood)
      return Refused(write, "written back: the table holds " + ValueJson(*answer.inForce));
    return true;
  }

  bool Refused(const RecordedWrite& write, const std::string& what) {
    std::cerr << "korvo: line " << write.line;
    if (write.error.empty()) {
      std::cerr << ": " << EscapeText(write.entry.key) << " = " << ValueJson(*write.entry.value);
    }
    std::cerr << ": " << EscapeText(what) << std::endl;
    return false;
  }

  Client& m_client;
  const ReplayRequest& m_request;
  std::set<std::string, std::less<>> m_keys;
  std::vector<std::string> m_prefixes;
  bool m_manual = false;
  bool m_stepDone = false;
  double m_now = 0;            // the manual clock's time as the host last showed it, in ms
  bool m_will = false;         // the host has the control table: the replay leaves a will
  bool m_abortsMatch = false;  // the recording writes the practice match's command
  std::map<std::string, std::shared_ptr<Value>> m_atRest;  // the joysticks written, at rest
  std::uint64_t m_id = 0;
};

}  // namespace

int Replay(Client& client, const std::vector<EntryUpdate>& snapshot, const ReplayRequest& request) {
  return Replayer(client, snapshot, request).Run();
}

}  // namespace korvo::cli
