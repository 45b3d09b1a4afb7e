// The library's exported entry points: the only symbols the host sees.
#include <cstdint>
#include <exception>
#include <iostream>

#include "PracticeMatch.h"
#include "halsim/DriverStationSim.h"

namespace {

// The library's one sequencer; static destruction stops it if the host did not.
practice_match::PracticeMatch g_match;

}  // namespace

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  try {
    std::cout << "PracticeMatch Initializing." << std::endl;
    if (!g_match.Initialize()) {
      return 1;
    }
    std::cout << "PracticeMatch Initialized!" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "PracticeMatch: start-up failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "PracticeMatch: start-up failed" << std::endl;
  }
  return 1;
}

// Called by the host before it unloads the library: aborts a running match, leaving the robot
// disabled, and stops the worker and the listeners.
HALSIM_API void HALSIM_StopExtension(void) {
  try {
    g_match.Stop();
  } catch (const std::exception& error) {
    std::cerr << "PracticeMatch: stopping failed: " << error.what() << std::endl;
  }
}
}
