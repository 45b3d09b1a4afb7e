// A test extension that initialises successfully. It signals new data once when initialised
// and sets the e-stop flag when stopped, so a test can see both calls in the store.
#include "halsim/DriverStationSim.h"

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  HALSIM_NotifyDriverStationNewData();
  return 0;
}

HALSIM_API void HALSIM_StopExtension(void) { HALSIM_SetDriverStationEStop(1); }
}
