// The library's exported entry points: the only symbols the host sees.
#include <cstdint>
#include <exception>
#include <iostream>

#include "DriverStationBridge.h"
#include "halsim/DriverStationSim.h"

namespace {

// The library's one bridge; static destruction stops it if the host did not.
DriverStationBridge g_bridge;

}  // namespace

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  try {
    std::cout << "DriverStationKorvo Initializing." << std::endl;
    if (!g_bridge.Initialize()) {
      return 1;
    }
    std::cout << "DriverStationKorvo Initialized!" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "DriverStationKorvo: start-up failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "DriverStationKorvo: start-up failed" << std::endl;
  }
  return 1;
}

// Called by the host before it unloads the library: stops the worker and the listeners.
HALSIM_API void HALSIM_StopExtension(void) {
  try {
    g_bridge.Stop();
  } catch (const std::exception& error) {
    std::cerr << "DriverStationKorvo: stopping failed: " << error.what() << std::endl;
  }
}
}
