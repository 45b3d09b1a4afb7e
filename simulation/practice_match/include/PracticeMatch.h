// The practice-match sequencer: publishes the match table "/sim/MATCH" and, when a client
// writes "start" into its command, runs autonomous, a pause and teleoperated on the host's
// clock. It drives the robot by writing the driver-station control table through a peer of
// the instance, as any client does, so the bridge's rules apply to its writes. A change of
// the control table that it did not make (an e-stop, a disable, an enable during the pause,
// a change of mode) aborts the match and leaves the robot disabled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halsim/Clock.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace practice_match {

enum class Phase { kIdle, kAutonomous, kPause, kTeleoperated, kDone, kAborted };

// "idle", "autonomous", "pause", "teleoperated", "done", "aborted": the values of
// "/sim/MATCH/phase".
std::string_view PhaseName(Phase phase);

// The length of each period in seconds.
struct Durations {
  double autonomous = 15;
  double pause = 1;
  double teleoperated = 135;
};

// The longest period accepted, in seconds.
inline constexpr double kMaxDurationSeconds = 3600;
// How often "remaining_s" is published while a match runs, on the host's clock.
inline constexpr std::chrono::milliseconds kPublishPeriod{50};
// How long Stop waits for the bridge to handle the disable that ends a running match, in
// real time.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

class PracticeMatch {
 public:
  // Nothing published, no peer, no thread.
  PracticeMatch();
  // Stops the sequencer first if that has not been done.
  ~PracticeMatch();
  PracticeMatch(const PracticeMatch&) = delete;
  PracticeMatch& operator=(const PracticeMatch&) = delete;

  // Publishes the match table in the default instance, attaches the peer, registers the
  // listeners and starts the worker. Returns false, after reporting on standard error, if
  // the instance does not exist or the worker could not be started. A repeated call does
  // nothing and returns whether the worker runs.
  bool Initialize();
  // The same in the given instance.
  bool Initialize(korvo::KorvoInstance instance);

  // Stops the worker and waits for it; a match that runs is aborted first, and the robot
  // disabled through the peer (waiting up to kStopGrace for the bridge to handle it). Then
  // removes the listeners and detaches the peer: no code of the sequencer runs after it
  // returns. Safe without Initialize and when repeated; once stopped, the sequencer stays
  // stopped and Initialize returns false. Initialize and Stop are called from one thread at
  // a time, never from a listener of the instance.
  void Stop();

 private:
  using Clock = halsim::HostClock;
  using ValuePtr = std::shared_ptr<korvo::Value>;

  // A client's write of one of the match entries, handed from a listener to the worker. The
  // hold keeps the writer's acknowledgement back until the worker has handled the write and
  // written back what it keeps instead, so the writer learns the outcome with its ack.
  struct Event {
    std::string key;
    ValuePtr value;
    korvo::NotificationHold hold;
  };

  // The control state a phase holds the robot in.
  struct Expected {
    bool autonomous;
    bool enabled;
  };

  void PublishTable();
  void AddListener(std::string_view key);
  void OnEntryWritten(const korvo::EntryNotification& notification);
  void OnPeerChanges();
  // Wakes the worker; called after changing what it waits for.
  void Wake();

  // The worker and what it calls; only the worker touches the match state below.
  void Run();
  std::optional<Clock::time_point> NextWake() const;
  // Takes the peer's changes of the control entries and its markers; returns whether the
  // last step has settled.
  bool TakeControlChanges();
  // Each returns why the write was refused (and the value in force written back), or
  // nothing when it was taken.
  std::optional<std::string> HandleEvent(const Event& event);
  std::optional<std::string> HandleCommand(const ValuePtr& value);
  std::optional<std::string> HandleDuration(const std::string& key, double Durations::*field,
                                            const ValuePtr& value);
  std::optional<std::string> Start();
  // Releases the holds of writes that the worker will not handle, refused with `reason`.
  static void Drop(std::deque<Event> events, const std::string& reason);
  void Abort(const std::string& reason);
  // Judges the control entries once the last step has settled; see m_verifying.
  void CheckControl();
  // Why the control entries differ from what the phase holds; empty if they agree.
  std::optional<std::string> Deviation() const;
  void AdvanceByClock();
  // Publishes the phase, then writes the control entries that take the robot into it.
  void EnterPhase(Phase phase, Expected expected, const std::vector<korvo::EntryUpdate>& control);
  // Writes the control entries through the peer, then a marker: a step.
  void WriteStep(const std::vector<korvo::EntryUpdate>& control);
  bool IsRunning() const;
  Clock::time_point PhaseEnd() const;
  void PublishRemaining(Clock::time_point now);
  void Publish(std::string_view key, ValuePtr value);
  void SetMessage(std::string message);
  void RepublishInputs();
  void FlushIfWritten();
  void FinishRunningMatch();

  korvo::InstanceHandle m_instance = 0;
  std::unique_ptr<korvo::Peer> m_peer;
  std::vector<korvo::ListenerHandle> m_listeners;
  std::thread m_worker;
  // The worker's place on the host's clock, from before the listeners and the peer exist to
  // after they are gone: they, and Stop, wake it.
  std::unique_ptr<halsim::ClockSleeper> m_sleeper;
  bool m_initialized = false;
  bool m_stopped = false;

  // Guards the fields up to m_wake; never held while calling into the table service or the
  // clock.
  std::mutex m_mutex;
  bool m_stopping = false;
  std::deque<Event> m_inbox;
  bool m_inboxOverflow = false;
  bool m_peerChanged = false;
  // For the wait of FinishRunningMatch, on the real clock; the worker sleeps on m_sleeper.
  std::condition_variable m_wake;

  // The worker's own.
  // The number of the last step written and of the last one settled: a step's marker comes
  // back once the listeners queued before it (the bridge's, for the step's writes) have run
  // and the peer has received their write-backs.
  std::uint64_t m_stepSent = 0;
  std::uint64_t m_stepSettled = 0;
  Durations m_durations;
  Durations m_matchDurations;
  Phase m_phase = Phase::kIdle;
  Expected m_expected{};
  // A difference was seen and a step written after it: if the difference still stands once
  // that step has settled, the bridge holds it, and the match is aborted.
  bool m_verifying = false;
  Clock::time_point m_autonomousEnd;
  Clock::time_point m_pauseEnd;
  Clock::time_point m_teleoperatedEnd;
  Clock::time_point m_nextPublish;
  // The last command taken, which "command" shows; "" before the first.
  std::string m_command;
  std::string m_message;
  // The control entries ("/sim/DS_CONTROL/mode/..." and "ds?") as the peer last received or
  // wrote them.
  std::map<std::string, ValuePtr, std::less<>> m_control;
  bool m_written = false;
};

}  // namespace practice_match
