// The robot program's side of the simulated driver station: what the extensions' setters
// stored, read as one consistent snapshot, and the new-data signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "halsim/DriverStationSim.h"

namespace halsim {

// What the field says about the match; empty texts, no match type and match 0 at the start.
struct MatchInfo {
  std::string eventName;
  std::string gameMessage;
  std::int32_t matchType = HALSIM_MATCH_TYPE_NONE;
  std::int32_t matchNumber = 0;
  std::int32_t replayNumber = 0;

  bool operator==(const MatchInfo&) const = default;
};

// Every field starts at its default, as a robot controller's data does before a driver
// station talks to it: every flag false, alliance station red 1 (id 0), match time 0; then it
// holds the last value set.
struct DriverStationSnapshot {
  bool enabled = false;
  bool autonomous = false;
  bool test = false;
  bool estop = false;
  bool fmsAttached = false;
  bool dsAttached = false;
  std::int32_t allianceStationId = 0;
  double matchTime = 0;
  MatchInfo match;
  // How many new-data signals have been sent so far.
  std::uint64_t newDataCount = 0;

  bool operator==(const DriverStationSnapshot&) const = default;
};

HALSIM_API DriverStationSnapshot GetDriverStationSnapshot();

HALSIM_API MatchInfo GetMatchInfo();

HALSIM_API std::uint64_t GetNewDataCount();

// Waits until the count of new-data signals exceeds `seen` or `timeout` passes, and returns
// the count then.
HALSIM_API std::uint64_t WaitForNewData(std::uint64_t seen, std::chrono::milliseconds timeout);

// Puts every value back to its default and the count of signals to 0 (for tests).
HALSIM_API void ResetDriverStationData();

}  // namespace halsim
