// A test library without the entry point. It exports a stop function, which must not be
// called for a library that was never initialised; it would set the e-stop flag.
#include "halsim/DriverStationSim.h"

extern "C" {

HALSIM_API void HALSIM_StopExtension(void) { HALSIM_SetDriverStationEStop(1); }
}
