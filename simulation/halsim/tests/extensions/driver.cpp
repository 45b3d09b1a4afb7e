// A test extension that plays a driver station for the host tests. Its thread waits until the
// host's console shows the robot program's first line (so that the program has seen the data
// at its start), sets a few driver-station values and signals ten times, waits until the
// host has published the tenth signal, enables the robot and signals ten times more, then prints every entry the host
// published under /halsim/ds/ and "driver: done" on standard output. HALSIM_StopExtension
// stops the thread and prints "driver: stopped". FMS attached is never set.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "halsim/DriverStationSim.h"
#include "korvo/Instance.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::condition_variable g_wake;
bool g_stopping = false;
std::thread g_thread;

// Sleeps for `duration` unless told to stop first; returns false when stopping.
bool Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(g_mutex);
  return !g_wake.wait_for(lock, duration, [] { return g_stopping; });
}

double PublishedCount() {
  auto value = korvo::GetEntryValue(
      korvo::GetEntry(korvo::GetDefaultInstance().GetHandle(), "/halsim/ds/new_data_count"));
  return value ? value->GetDouble() : -1;
}

// Waits up to 20 seconds for the host to publish `count` signals.
bool WaitForPublishedCount(double count) {
  for (int i = 0; i < 2000; ++i) {
    if (PublishedCount() == count) return true;
    if (!Pause(10ms)) return false;
  }
  std::cout << "driver: the host never published " << count << " signals" << std::endl;
  return false;
}

// Waits up to 20 seconds for a console line that starts with `start`.
bool WaitForConsoleLine(const std::string& start) {
  const auto entry =
      korvo::GetEntry(korvo::GetDefaultInstance().GetHandle(), "/halsim/console/lines");
  for (int i = 0; i < 2000; ++i) {
    if (auto value = korvo::GetEntryValue(entry)) {
      for (const std::string& line : value->GetStringArray()) {
        if (line.starts_with(start)) return true;
      }
    }
    if (!Pause(10ms)) return false;
  }
  std::cout << "driver: the console never showed a line starting with " << start << std::endl;
  return false;
}

void Signal(int times, int& tick) {
  for (int i = 0; i < times; ++i) {
    HALSIM_SetDriverStationMatchTime(tick++);
    HALSIM_NotifyDriverStationNewData();
    if (!Pause(2ms)) return;
  }
}

void Play() {
  int tick = 0;
  if (!WaitForConsoleLine("robot: enabled=false mode=teleoperated")) return;
  HALSIM_SetDriverStationEnabled(0);
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationTest(0);
  HALSIM_SetDriverStationEStop(0);
  HALSIM_SetDriverStationDsAttached(1);
  HALSIM_SetDriverStationAllianceStationId(4);
  HALSIM_SetDriverStationGameMessage("LRL", 3);
  HALSIM_SetDriverStationMatchType(HALSIM_MATCH_TYPE_PRACTICE);
  const double axes[] = {0.5, -0.5};
  HALSIM_SetJoystickAxes(1, axes, 2);
  HALSIM_SetJoystickButtons(1, 0b01, 2);
  HALSIM_SetJoystickName(1, "Pad", 3);
  Signal(10, tick);
  if (!WaitForPublishedCount(10)) return;
  HALSIM_SetDriverStationEnabled(1);
  Signal(10, tick);
  if (!WaitForPublishedCount(20)) return;
  for (const auto& entry :
       korvo::GetEntries(korvo::GetDefaultInstance().GetHandle(), "/halsim/ds/")) {
    std::cout << "published " << entry.key << ' ';
    if (entry.value->IsBoolean())
      std::cout << (entry.value->GetBoolean() ? "true" : "false");
    else if (entry.value->IsDouble())
      std::cout << entry.value->GetDouble();
    else if (entry.value->IsString())
      std::cout << '"' << entry.value->GetString() << '"';
    else if (entry.value->IsDoubleArray() || entry.value->IsBooleanArray()) {
      std::cout << '[';
      const std::size_t size = entry.value->IsDoubleArray() ? entry.value->GetDoubleArray().size()
                                                            : entry.value->GetBooleanArray().size();
      for (std::size_t i = 0; i < size; ++i) {
        std::cout << (i == 0 ? "" : " ");
        if (entry.value->IsDoubleArray())
          std::cout << entry.value->GetDoubleArray()[i];
        else
          std::cout << (entry.value->GetBooleanArray()[i] ? "true" : "false");
      }
      std::cout << ']';
    } else
      std::cout << "(other type)";
    std::cout << '\n';
  }
  std::cout << "driver: done" << std::endl;
}

}  // namespace

extern "C" {

HALSIM_API std::int32_t HALSIM_InitExtension(void) {
  g_thread = std::thread(Play);
  return 0;
}

HALSIM_API void HALSIM_StopExtension(void) {
  {
    std::lock_guard lock(g_mutex);
    g_stopping = true;
  }
  g_wake.notify_all();
  if (g_thread.joinable()) g_thread.join();
  std::cout << "driver: stopped" << std::endl;
}
}
