// A test extension whose initialisation fails with status 7 after signalling new data once;
// its stop sets the e-stop flag.
#include "halsim/DriverStationSim.h"

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  HALSIM_NotifyDriverStationNewData();
  return 7;
}

HALSIM_API void HALSIM_StopExtension(void) { HALSIM_SetDriverStationEStop(1); }
}
