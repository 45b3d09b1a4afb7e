// The driver-station bridge: publishes the control table "/sim/DS_CONTROL", applies the
// clients' changes of mode, enable, e-stop, tick rate, alliance station, field, match and
// joysticks, forwards the result into the HAL simulator's driver-station data, and paces
// new-data signals with a worker thread of its own, which sleeps on the host's clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halsim/Clock.h"
#include "halsim/DriverStationSim.h"
#include "korvo/Korvo.h"

// 0 teleoperated, 1 autonomous, 2 test.
using RobotMode = std::int32_t;

// One tick of the worker at a given rate: the period in milliseconds, which the match clock
// gains, and the sleep on the host's clock, the period truncated to whole milliseconds.
struct TickPeriod {
  double periodMs;
  std::chrono::milliseconds sleep;
};

// `rate` in ticks per second, 1 to 100.
TickPeriod ComputeTickPeriod(double rate);

// The entry "match/match_type" names the HAL simulator's match types 0 to 3 in this order.
inline constexpr std::string_view kMatchTypeNames[] = {"none", "practice", "qualification",
                                                       "elimination"};

// The field's information about the match, as the entries of "match" hold it.
struct MatchSettings {
  std::string gameMessage;
  std::string eventName;
  std::int32_t matchType = 0;
  std::int32_t matchNumber = 0;
  std::int32_t replayNumber = 0;

  bool operator==(const MatchSettings&) const = default;
};

// The joystick slots of "joystick/0" to "joystick/5", with their bounds.
inline constexpr std::size_t kJoystickSlots = HALSIM_JOYSTICK_SLOTS;
inline constexpr std::size_t kMaxJoystickAxes = HALSIM_MAX_JOYSTICK_AXES;
inline constexpr std::size_t kMaxJoystickButtons = HALSIM_MAX_JOYSTICK_BUTTONS;
inline constexpr std::size_t kMaxJoystickPovs = HALSIM_MAX_JOYSTICK_POVS;
inline constexpr std::size_t kMaxJoystickNameBytes = HALSIM_MAX_JOYSTICK_NAME_BYTES;
inline constexpr double kMaxJoystickType = HALSIM_MAX_JOYSTICK_TYPE;

// One joystick slot as the entries of "joystick/N" hold it.
struct JoystickSettings {
  std::vector<double> axes;
  std::vector<bool> buttons;
  std::vector<double> povs;
  std::string name;
  bool isGamepad = false;
  double type = 0;
  std::vector<double> axisTypes;

  bool operator==(const JoystickSettings&) const = default;
};

class DriverStationBridge {
 public:
  // The settings as the bridge holds them, read together under the state mutex.
  struct State {
    RobotMode mode;
    bool enabled;
    bool estop;
    bool isRed;
    double station;
    double timingHz;
    double matchTime;
    bool fmsAttached;
    bool dsAttached;
    MatchSettings match;
    std::array<JoystickSettings, kJoystickSlots> joysticks;
  };

  // Settings at their defaults; no table, no listener, no thread.
  DriverStationBridge();
  // Stops the bridge first if that has not been done.
  ~DriverStationBridge();
  DriverStationBridge(const DriverStationBridge&) = delete;
  DriverStationBridge& operator=(const DriverStationBridge&) = delete;

  // Builds the control table in the default instance, registers the listeners and starts the
  // worker. Returns false, after reporting on standard error, if the instance does not exist
  // (nothing is built then) or the worker could not be started (the listeners keep working
  // then). A repeated call builds and registers nothing
  // again, starts the worker only if none runs, and reports whether one runs.
  bool Initialize();
  // The same in the given instance.
  bool Initialize(korvo::KorvoInstance instance);

  // Stops the worker and waits for it, then removes the listeners; no callback of the bridge
  // runs after it returns. Safe without Initialize and when repeated; once stopped, the bridge
  // stays stopped and Initialize returns false. Initialize and Stop are called from one thread
  // at a time, never from a listener or the worker.
  void Stop();

  State GetState() const;

 private:
  void BuildControlTable(korvo::KorvoInstance instance);
  bool StartWorker();
  void RunLoop();
  // Sleeps until the host's clock reaches `deadline` unless stopped; returns false if the
  // bridge was stopped.
  bool SleepUnlessStopped(halsim::HostClock::time_point deadline);

  void OnTeleopChanged(const korvo::EntryNotification& notification);
  void OnAutoChanged(const korvo::EntryNotification& notification);
  void OnTestChanged(const korvo::EntryNotification& notification);
  void OnEnabledChanged(const korvo::EntryNotification& notification);
  void OnEstopChanged(const korvo::EntryNotification& notification);
  void OnTimingChanged(const korvo::EntryNotification& notification);
  void OnStationChanged(const korvo::EntryNotification& notification);
  void OnRedChanged(const korvo::EntryNotification& notification);
  void OnFmsChanged(const korvo::EntryNotification& notification);
  void OnDsChanged(const korvo::EntryNotification& notification);
  void OnGameMessageChanged(const korvo::EntryNotification& notification);
  void OnEventNameChanged(const korvo::EntryNotification& notification);
  void OnMatchTypeChanged(const korvo::EntryNotification& notification);
  void OnMatchNumberChanged(const korvo::EntryNotification& notification);
  void OnReplayNumberChanged(const korvo::EntryNotification& notification);
  void OnJoystickAxesChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickButtonsChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickPovsChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickNameChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickGamepadChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickTypeChanged(std::size_t slot, const korvo::EntryNotification& notification);
  void OnJoystickAxisTypesChanged(std::size_t slot, const korvo::EntryNotification& notification);

  void SetMode(RobotMode mode, bool requested);
  // Sets m_enabled, restarting the match clock on a rising edge; the caller holds
  // m_stateMutex.
  void SetEnabled(bool enabled);
  // Writes the value in force back into a mode entry whose notification carried no boolean.
  void RestoreModeFlag(RobotMode mode, std::string_view key);
  void PublishMode();
  // Sends the state in force as one control word, then a new-data signal; the caller holds
  // m_stateMutex.
  void PushDriverStationState();
  void PushAllianceStation();
  void FlushTables();
  // Writes `value` into the entry of `table` unless it holds it, and flushes if it wrote.
  void ShowAndFlush(const std::shared_ptr<korvo::Korvo>& table, std::string_view key,
                    std::shared_ptr<korvo::Value> value);

  void AddListener(korvo::KorvoEntry entry, korvo::EntryListenerCallback listener);

  std::shared_ptr<korvo::Korvo> m_controlTable;
  std::shared_ptr<korvo::Korvo> m_modeTable;
  std::shared_ptr<korvo::Korvo> m_allianceTable;
  std::shared_ptr<korvo::Korvo> m_matchTable;
  std::array<std::shared_ptr<korvo::Korvo>, kJoystickSlots> m_joystickTables;
  RobotMode m_mode = 0;
  // Written under m_stateMutex; atomic because the worker reads it without the mutex.
  std::atomic<bool> m_enabled = false;
  bool m_estop = false;
  // Under m_stateMutex, as are m_match and m_joysticks.
  bool m_fmsAttached = false;
  bool m_dsAttached = true;
  MatchSettings m_match;
  std::array<JoystickSettings, kJoystickSlots> m_joysticks;
  std::atomic<bool> m_isRed = true;
  std::atomic<bool> m_running = false;
  std::atomic<double> m_matchTime = 0.0;
  // Held by the worker while it advances the match clock and hands the time over, and by the
  // reset of a rising enable; taken after m_stateMutex, never before it.
  std::mutex m_clockMutex;
  std::atomic<double> m_timingHz = 50.0;
  std::atomic<double> m_station = 1.0;
  std::thread m_loopThread;
  mutable std::mutex m_stateMutex;
  // The worker's place on the host's clock, while it runs; Stop wakes it, nothing else does.
  std::unique_ptr<halsim::ClockSleeper> m_sleeper;
  // The listeners' registrations, kept so that Stop can remove them.
  std::vector<korvo::ListenerHandle> m_listeners;
  bool m_stopped = false;
};
