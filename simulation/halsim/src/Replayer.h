// Replays a recording (korvo/server/Recording.h, as Recorder writes them): applies its writes
// into the control tables as a client would, each at its time counted from the replay's start
// on the host's clock, after every part due at the same time (as the recorded write came once
// they were done with it), one after the other in the file's order. A line the table refuses
// (a renamed key, a value now out of range that is written back, a line that cannot be read)
// is reported on standard error with its number and what the table said (the value it wrote
// back, or the reason an extension gave); the replay then goes on or stops, as ReplayErrors
// says. When the last line is done, the manual clock is paused at the recording's end, so
// that what the robot did can be read as it stood then; a replay that stops pauses it at the
// refused line the same way. On real time, which runs on, the replay's end (or stop) leaves the
// robot as an operator that goes does: the practice match aborted if the replay started one,
// the robot disabled and the joysticks it drove at rest.
//
// /sim/CLOCK/replay says how it stands: "none", "running", "done" or "stopped" (at a refused
// line); replay_errors counts the refused lines and replay_message says what the last one was
// (all read-only).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvo/Korvo.h"
#include "korvo/Peer.h"
#include "korvo/server/Recording.h"

namespace halsim::detail {

using korvo::server::Recording;

// Reads the recording in `path`; nothing, with the reason in `error`, when the file cannot be
// read or does not begin with a recording's header. A last line cut short is left out, with a
// warning on standard error.
std::optional<Recording> ReadRecording(const std::string& path, std::string& error);

enum class ReplayErrors { kStop, kContinue };

class Replayer {
 public:
  Replayer(korvo::InstanceHandle instance, std::string path, Recording recording,
           ReplayErrors errors);
  // Stops the replay.
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // The entries for a host that replays nothing.
  static void PublishNone(korvo::InstanceHandle instance);

  // Registers on the host's clock and starts replaying from the clock's time now.
  void Start();
  // Ends the replay where it is. Safe to call more than once, and unstarted.
  void Stop();

 private:
  void Run();
  void RunLines();
  // Applies one write; false if it was refused.
  bool Apply(const korvo::server::RecordedWrite& line);
  // Waits until the write's marker is back, the listeners having handled it, with the last
  // value of `key` the listeners wrote back before it (as a client receives it) and the reason
  // a listener gave if it refused the write; false once stopped.
  bool WaitForMarker(std::uint64_t marker, const std::string& key,
                     std::shared_ptr<korvo::Value>& inForce, std::string& refusal);
  // On real time, leaves the robot disabled and what the replay drove at rest, and waits until
  // the table has taken it; false on the manual clock, without a control table, or once
  // stopped.
  bool LeaveAtRest();
  void Report(const korvo::server::RecordedWrite& line, const std::string& what);
  static void PublishStart(korvo::InstanceHandle instance, const char* state);
  void PublishState(const char* state);

  const korvo::InstanceHandle m_instance;
  const std::string m_path;
  const Recording m_recording;
  const ReplayErrors m_errors;
  std::unique_ptr<korvo::Peer> m_peer;
  std::int32_t m_sleeper = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::uint64_t m_marker = 0;
  std::size_t m_refused = 0;
  // What the replay drove that an operator leaves at rest: the joysticks written, each in its
  // last shape, and whether a write started (or aborted) the practice match.
  std::map<std::string, std::shared_ptr<korvo::Value>> m_atRest;
  bool m_abortsMatch = false;
};

}  // namespace halsim::detail
