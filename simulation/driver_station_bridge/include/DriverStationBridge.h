// The driver-station bridge: publishes the control table "/sim/DS_CONTROL", applies the
// clients' changes of mode, enable, e-stop, tick rate, alliance station, field, match and
// joysticks, forwards the result into the HAL simulator's driver-station data, and paces
// new-data signals with a worker thread of its own, which sleeps on the host's clock.
//
// Which thread touches what:
// - The host's thread calls Initialize and Stop, one call at a time. Initialize stores the
//   table handles before it registers the listeners that use them; Stop ends the worker and
//   removes the listeners before anything is released.
// - The listeners run on the table service's notification thread, one at a time. Under
//   m_stateMutex they change the robot's state (m_mode, m_enabled, m_estop, m_fmsAttached,
//   m_dsAttached), the match and the joysticks and push them into the HAL simulator, so that
//   no push mixes two changes and GetState reads them together. The mode listeners read
//   m_mode without it: only listeners write it.
// - m_timingHz, m_station and m_isRed are atomic and guarded by nothing else: only their own
//   listeners write them (clamped first), and the worker reads m_timingHz.
// - The worker (m_loopThread) reads m_timingHz and m_enabled, which is atomic for that reason,
//   and advances m_matchTime and hands it to the HAL simulator under m_clockMutex; a rising
//   enable resets the match clock under the same mutex, taken after m_stateMutex, never
//   before it. The worker touches no table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TickThread.h"
#include "halsim/ControlTable.h"
#include "halsim/DriverStationSim.h"
#include "korvo/Korvo.h"

// The robot's mode, each tied to one flag of "mode": "teleop?", "auto?" and "test?".
enum class RobotMode : std::int32_t { kTeleoperated = 0, kAutonomous = 1, kTest = 2 };

// The field's information about the match, as the entries of "match" hold it (the match
// type by its number, halsim::kMatchTypeNames naming it).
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
  using Listener = void (DriverStationBridge::*)(const korvo::EntryNotification&);
  using JoystickListener = void (DriverStationBridge::*)(std::size_t,
                                                         const korvo::EntryNotification&);
  // An entry as Initialize publishes it: its key, the default written into it, its listener.
  struct PublishedEntry {
    std::string_view key;
    std::shared_ptr<korvo::Value> initial;
    korvo::EntryListenerCallback listener;
  };

  void BuildControlTable(korvo::KorvoInstance instance);
  // Writes every entry's default into `table`, then registers every entry's listener.
  void Publish(const std::shared_ptr<korvo::Korvo>& table, std::vector<PublishedEntry> entries);
  korvo::EntryListenerCallback Listen(Listener listener);
  korvo::EntryListenerCallback Listen(JoystickListener listener, std::size_t slot);
  bool StartWorker();
  // One tick of the worker.
  void Tick(const TickPeriod& period);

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

  // What the three mode listeners share: a flag set to a boolean asks for its mode (or, set
  // false, leaves the mode as it is); a flag set to anything else is shown the value in force.
  void OnModeFlagChanged(RobotMode mode, const korvo::EntryNotification& notification);
  void SetMode(RobotMode mode, bool requested);
  // Sets m_enabled, restarting the match clock on a rising edge; the caller holds
  // m_stateMutex.
  void SetEnabled(bool enabled);
  void PublishMode();
  // Sends the state in force as one control word, then a new-data signal; the caller holds
  // m_stateMutex.
  void PushDriverStationState();
  void PushAllianceStation();
  // What the match and joystick listeners share, under m_stateMutex: a value that fits
  // (`read`) replaces `held`, the bridge's copy, and `forward` hands it to the HAL simulator,
  // with a new-data signal; then the entry `key` of `table` is shown the value in force, as
  // `show` makes it, over one that did not fit or was corrected.
  template <typename T, typename Forward, typename Show>
  void Take(T& held, std::optional<T> read, Forward forward, Show show,
            const std::shared_ptr<korvo::Korvo>& table, std::string_view key);
  void FlushTables();
  // Writes `value` into the entry of `table` unless it holds it, and flushes if it wrote.
  void ShowAndFlush(const std::shared_ptr<korvo::Korvo>& table, std::string_view key,
                    std::shared_ptr<korvo::Value> value);

  std::shared_ptr<korvo::Korvo> m_controlTable;
  std::shared_ptr<korvo::Korvo> m_modeTable;
  std::shared_ptr<korvo::Korvo> m_allianceTable;
  std::shared_ptr<korvo::Korvo> m_matchTable;
  std::array<std::shared_ptr<korvo::Korvo>, kJoystickSlots> m_joystickTables;
  // The listeners' registrations, kept so that Stop can remove them.
  std::vector<korvo::ListenerHandle> m_listeners;
  bool m_stopped = false;

  mutable std::mutex m_stateMutex;
  RobotMode m_mode = RobotMode::kTeleoperated;
  std::atomic<bool> m_enabled = false;
  bool m_estop = false;
  bool m_fmsAttached = false;
  bool m_dsAttached = true;
  MatchSettings m_match;
  std::array<JoystickSettings, kJoystickSlots> m_joysticks;

  std::atomic<double> m_timingHz = 50.0;
  std::atomic<double> m_station = 1.0;
  std::atomic<bool> m_isRed = true;

  std::mutex m_clockMutex;
  std::atomic<double> m_matchTime = 0.0;
  // The worker, while it runs.
  std::optional<TickThread> m_loopThread;
};
