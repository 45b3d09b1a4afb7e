// The robot program's side of the simulated driver station: what the extensions' setters
// stored, read as one consistent snapshot, and the new-data signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "halsim/DriverStationSim.h"

namespace halsim {

// Every field is empty until its setter is first called, then holds the last value set.
struct DriverStationSnapshot {
  std::optional<bool> enabled;
  std::optional<bool> autonomous;
  std::optional<bool> test;
  std::optional<bool> estop;
  std::optional<bool> fmsAttached;
  std::optional<bool> dsAttached;
  std::optional<std::int32_t> allianceStationId;
  std::optional<double> matchTime;
  // How many new-data signals have been sent so far.
  std::uint64_t newDataCount = 0;

  bool operator==(const DriverStationSnapshot&) const = default;
};

HALSIM_API DriverStationSnapshot GetDriverStationSnapshot();

HALSIM_API std::uint64_t GetNewDataCount();

// Waits until the count of new-data signals exceeds `seen` or `timeout` passes, and returns
// the count then.
HALSIM_API std::uint64_t WaitForNewData(std::uint64_t seen, std::chrono::milliseconds timeout);

// Forgets every value set and the count of signals, as if nothing had been set (for tests).
HALSIM_API void ResetDriverStationData();

}  // namespace halsim
