// The library's exported entry points: the only symbols the host sees.
#include <cstdint>

#include "PracticeMatch.h"
#include "halsim/DriverStationSim.h"
#include "halsim/Extension.h"

namespace {

// The library's one sequencer; static destruction stops it if the host did not.
practice_match::PracticeMatch g_match;

}  // namespace

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  return halsim::InitExtension("PracticeMatch", g_match);
}

// Aborts a running match, leaving the robot disabled, and stops the worker and the listeners.
HALSIM_API void HALSIM_StopExtension(void) { halsim::StopExtension("PracticeMatch", g_match); }
}
