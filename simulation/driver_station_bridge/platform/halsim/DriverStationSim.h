// The HAL simulator's driver-station calls that an extension makes, and the entry point that
// the simulator calls in an extension. Every function may be called from any thread at the
// same time.
#pragma once

#include <cstdint>

#define HALSIM_API __attribute__((visibility("default")))

extern "C" {

HALSIM_API void HALSIM_SetDriverStationAutonomous(std::int32_t autonomous);
HALSIM_API void HALSIM_SetDriverStationTest(std::int32_t test);
HALSIM_API void HALSIM_SetDriverStationEnabled(std::int32_t enabled);
HALSIM_API void HALSIM_SetDriverStationEStop(std::int32_t estop);
HALSIM_API void HALSIM_SetDriverStationFmsAttached(std::int32_t fmsAttached);
HALSIM_API void HALSIM_SetDriverStationDsAttached(std::int32_t dsAttached);
HALSIM_API void HALSIM_SetDriverStationAllianceStationId(std::int32_t allianceStationId);
HALSIM_API void HALSIM_SetDriverStationMatchTime(double matchTime);
// Announces that the values set so far form a new set of driver-station data.
HALSIM_API void HALSIM_NotifyDriverStationNewData(void);

// Exported by every extension; the simulator calls it once after loading the library and
// treats any result but 0 as a failure.
typedef std::int32_t (*HALSIM_InitExtensionFunction)(void);
}
