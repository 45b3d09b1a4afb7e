// A recording stand-in for the HAL simulator's driver-station functions: linked into a test
// binary, it defines every function of the platform header and keeps every call in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge_test {

enum class Hal {
  Autonomous,
  Test,
  Enabled,
  EStop,
  FmsAttached,
  DsAttached,
  AllianceStationId,
  MatchTime,
  NewData,
  GameMessage,
  EventName,
  MatchType,
  MatchNumber,
  ReplayNumber,
  JoystickAxes,
  JoystickButtons,
  JoystickPovs,
  JoystickName,
  JoystickIsGamepad,
  JoystickType,
  JoystickAxisTypes,
  ControlWord,
};

// One call: the function and its argument (0 for the new-data signal), a text in `text` and
// an array in `values`. A joystick call has its slot in `value`; its buttons are 0 or 1. A
// control word is its HALSIM_CONTROL_ bits in `value`.
struct HalCall {
  HalCall(Hal called, double argument = 0, std::string textArgument = {},
          std::vector<double> arrayArgument = {})
      : function(called),
        value(argument),
        text(std::move(textArgument)),
        values(std::move(arrayArgument)) {}

  Hal function;
  double value;
  std::string text;
  std::vector<double> values;

  bool operator==(const HalCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HalCall& call);

struct RecordedCall {
  HalCall call;
  std::thread::id thread;
  std::chrono::steady_clock::time_point time;
};

using RecordedCalls = std::vector<RecordedCall>;

// Forgets every call recorded so far.
void ClearHalCalls();

RecordedCalls GetHalCalls();

// The calls made on `thread`, or on any other thread, in order.
std::vector<HalCall> HalCallsOn(std::thread::id thread);
RecordedCalls HalCallsNotOn(std::thread::id thread);

// Waits until `done` holds for the calls recorded so far, or `timeout` passes; returns
// whether it held.
bool WaitForHalCalls(const std::function<bool(const RecordedCalls&)>& done,
                     std::chrono::milliseconds timeout);

struct GateState;

// Whether a gated call is recorded (its value has reached the HAL simulator) before it blocks,
// or only once the gate opens.
enum class Lands { BeforeTheGate, AfterTheGate };

// While it lives, the first call of `function` (with `value`, if one is given) blocks its
// thread until the gate opens, and is recorded before or after that as `lands` says: a
// hardware layer that is slow in one setter, so that a test can act while a thread of the
// bridge is inside it. The destructor opens the gate, so that it never leaves a thread
// blocked.
class HalGate {
 public:
  explicit HalGate(Hal function, std::optional<double> value = std::nullopt,
                   Lands lands = Lands::BeforeTheGate);
  // The same for the first call that `matches` accepts.
  HalGate(std::function<bool(const HalCall&)> matches, Lands lands);
  ~HalGate();
  HalGate(const HalGate&) = delete;
  HalGate& operator=(const HalGate&) = delete;

  // Waits until a call is blocked in the gate; returns whether one is.
  bool WaitUntilEntered(std::chrono::milliseconds timeout);
  void Open();

 private:
  std::unique_ptr<GateState> m_state;
};

// The control word of a state: `mode` 0 teleoperated, 1 autonomous, 2 test.
HalCall ControlWordCall(std::int32_t mode, bool enabled, bool estop, bool fms = false,
                        bool ds = true);

// What one push of the driver-station state sends, in order: its control word, then the
// new-data signal.
std::vector<HalCall> PushCalls(std::int32_t mode, bool enabled, bool estop, bool fms = false,
                               bool ds = true);

}  // namespace bridge_test
