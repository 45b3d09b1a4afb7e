#include "RobotProgram.h"

#include <algorithm>
#include <sstream>

#include "korvo/Instance.h"

namespace halsim {
namespace {

using Clock = std::chrono::steady_clock;

// How long the loop waits for new data before it looks whether it should stop.
constexpr std::chrono::milliseconds kStopPollPeriod{50};

struct BooleanField {
  const char* key;
  std::optional<bool> DriverStationSnapshot::*field;
};

constexpr BooleanField kBooleanFields[] = {
    {"/halsim/ds/enabled", &DriverStationSnapshot::enabled},
    {"/halsim/ds/autonomous", &DriverStationSnapshot::autonomous},
    {"/halsim/ds/test", &DriverStationSnapshot::test},
    {"/halsim/ds/estop", &DriverStationSnapshot::estop},
    {"/halsim/ds/fms_attached", &DriverStationSnapshot::fmsAttached},
    {"/halsim/ds/ds_attached", &DriverStationSnapshot::dsAttached},
};

void PublishDouble(korvo::InstanceHandle instance, const char* key, double value) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, key), korvo::Value::MakeDouble(value));
}

std::string DescribeFlag(const std::optional<bool>& flag) {
  return flag ? (*flag ? "true" : "false") : "unset";
}

std::string DescribeMode(const DriverStationSnapshot& snapshot) {
  const bool autonomous = snapshot.autonomous.value_or(false);
  const bool test = snapshot.test.value_or(false);
  if (autonomous && test) return "autonomous+test";
  if (autonomous) return "autonomous";
  if (test) return "test";
  if (!snapshot.autonomous && !snapshot.test) return "unset";
  return "teleoperated";
}

}  // namespace

std::string DescribeAllianceStation(std::optional<std::int32_t> id) {
  if (!id) return "unset";
  if (*id >= 0 && *id <= 2) return "red " + std::to_string(*id + 1);
  if (*id >= 3 && *id <= 5) return "blue " + std::to_string(*id - 2);
  return "invalid (" + std::to_string(*id) + ")";
}

std::string DescribeDriverStation(const DriverStationSnapshot& snapshot) {
  std::ostringstream line;
  line << "robot: enabled=" << DescribeFlag(snapshot.enabled) << " mode=" << DescribeMode(snapshot)
       << " estop=" << DescribeFlag(snapshot.estop)
       << " fms_attached=" << DescribeFlag(snapshot.fmsAttached)
       << " ds_attached=" << DescribeFlag(snapshot.dsAttached)
       << " station=" << DescribeAllianceStation(snapshot.allianceStationId);
  return line.str();
}

RobotProgram::RobotProgram(korvo::InstanceHandle instance, LineCallback onChange)
    : m_instance(instance), m_onChange(std::move(onChange)), m_thread([this] { Run(); }) {}

RobotProgram::~RobotProgram() { Stop(); }

void RobotProgram::Stop() {
  m_stopping = true;
  if (m_thread.joinable()) m_thread.join();
}

void RobotProgram::Run() {
  std::uint64_t seen = 0;
  std::string lastLine;
  DriverStationSnapshot published;
  std::optional<DriverStationSnapshot> unpublished;
  Clock::time_point lastPublish = Clock::now() - kPublishPeriod;

  while (!m_stopping) {
    std::chrono::milliseconds wait = kStopPollPeriod;
    if (unpublished) {
      const auto untilPublish =
          std::chrono::ceil<std::chrono::milliseconds>(lastPublish + kPublishPeriod - Clock::now());
      wait = std::clamp(untilPublish, std::chrono::milliseconds(0), kStopPollPeriod);
    }
    // A count other than the one seen is new data; a smaller one means the store was reset.
    if (WaitForNewData(seen, wait) != seen) {
      DriverStationSnapshot snapshot = GetDriverStationSnapshot();
      seen = snapshot.newDataCount;
      std::string line = DescribeDriverStation(snapshot);
      if (line != lastLine) {
        m_onChange(line);
        lastLine = std::move(line);
      }
      unpublished = std::move(snapshot);
    }
    if (unpublished && Clock::now() - lastPublish >= kPublishPeriod) {
      Publish(*unpublished, published);
      published = *unpublished;
      unpublished.reset();
      lastPublish = Clock::now();
    }
  }
  if (unpublished) Publish(*unpublished, published);
}

void RobotProgram::Publish(const DriverStationSnapshot& seen,
                           const DriverStationSnapshot& published) {
  bool wrote = false;
  for (const BooleanField& field : kBooleanFields) {
    const std::optional<bool>& value = seen.*field.field;
    if (value && value != published.*field.field) {
      korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, field.key),
                               korvo::Value::MakeBoolean(*value));
      wrote = true;
    }
  }
  if (seen.allianceStationId && seen.allianceStationId != published.allianceStationId) {
    PublishDouble(m_instance, "/halsim/ds/alliance_station_id", *seen.allianceStationId);
    wrote = true;
  }
  if (seen.matchTime && seen.matchTime != published.matchTime) {
    PublishDouble(m_instance, "/halsim/ds/match_time", *seen.matchTime);
    wrote = true;
  }
  if (seen.newDataCount != published.newDataCount) {
    PublishDouble(m_instance, "/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
    wrote = true;
  }
  if (wrote) korvo::Flush(m_instance);
}

}  // namespace halsim
