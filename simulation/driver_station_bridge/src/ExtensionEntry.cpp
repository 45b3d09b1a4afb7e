// The library's exported entry points: the only symbols the host sees.
#include <cstdint>

#include "DriverStationBridge.h"
#include "halsim/DriverStationSim.h"
#include "halsim/Extension.h"

namespace {

// The library's one bridge; static destruction stops it if the host did not.
DriverStationBridge g_bridge;

}  // namespace

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  return halsim::InitExtension("DriverStationKorvo", g_bridge);
}

// Stops the worker and the listeners.
HALSIM_API void HALSIM_StopExtension(void) {
  halsim::StopExtension("DriverStationKorvo", g_bridge);
}
}
