// Loads the extension into this process with the HAL simulator's loader, lets clients write
// into the control table for the given time, and exits without unloading: the extension must
// stop by itself during the exit. Usage: bridge_exit_probe LIBRARY MILLISECONDS
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halsim/ExtensionLoader.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

// Kept reachable until the exit, which unloads nothing; external, so the store stays.
halsim::Extension* g_extension = nullptr;

namespace {

const char* const kKeys[] = {"/sim/DS_CONTROL/timing_hz",        "/sim/DS_CONTROL/mode/teleop?",
                             "/sim/DS_CONTROL/mode/auto?",       "/sim/DS_CONTROL/mode/test?",
                             "/sim/DS_CONTROL/mode/enabled?",    "/sim/DS_CONTROL/mode/estop?",
                             "/sim/DS_CONTROL/alliance/station", "/sim/DS_CONTROL/alliance/red?"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bridge_exit_probe LIBRARY MILLISECONDS" << std::endl;
    return 2;
  }
  const auto duration = std::chrono::milliseconds(std::atoi(argv[2]));
  try {
    g_extension = halsim::Extension::Load(argv[1]).release();
  } catch (const halsim::ExtensionError& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w, duration] {
      korvo::Peer peer(korvo::GetDefaultInstance().GetHandle());
      std::mt19937 random(w);
      const auto end = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < end) {
        const char* key = kKeys[random() % std::size(kKeys)];
        const unsigned pick = random() % 3;
        peer.Set(key, pick == 0   ? korvo::Value::MakeBoolean(random() % 2 == 0)
                      : pick == 1 ? korvo::Value::MakeDouble(double(random() % 200))
                                  : korvo::Value::MakeString("x"));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // Notifications of the last writes may still be on their way to the listeners.
  std::exit(0);
}
