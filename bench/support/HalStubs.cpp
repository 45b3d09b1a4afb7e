// The HAL simulator's driver-station calls as no-ops, for benchmarks that run the bridge
// without the simulator. Each is a weak definition: a benchmark defines the calls it times,
// and its definitions take the place of these.
#include <cstdint>

#include "halsim/DriverStationSim.h"

#define HALSIM_STUB extern "C" __attribute__((weak))

HALSIM_STUB void HALSIM_SetDriverStationAutonomous(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationTest(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationEnabled(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationEStop(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationFmsAttached(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationDsAttached(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationAllianceStationId(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationMatchTime(double) {}
HALSIM_STUB void HALSIM_SetDriverStationControlWord(std::uint32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationGameMessage(const char*, std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationEventName(const char*, std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationMatchType(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationMatchNumber(std::int32_t) {}
HALSIM_STUB void HALSIM_SetDriverStationReplayNumber(std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickAxes(std::int32_t, const double*, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickButtons(std::int32_t, std::uint32_t, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickPovs(std::int32_t, const std::int32_t*, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickName(std::int32_t, const char*, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickIsGamepad(std::int32_t, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickType(std::int32_t, std::int32_t) {}
HALSIM_STUB void HALSIM_SetJoystickAxisTypes(std::int32_t, const std::int32_t*, std::int32_t) {}
HALSIM_STUB void HALSIM_NotifyDriverStationNewData(void) {}
