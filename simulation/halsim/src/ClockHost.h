// What the host does with its clock, from its options: the mode (--clock), the clock's table
// /sim/CLOCK/ (ClockTable.h), recording (--record and record?, Recorder.h) and replay
// (--replay, Replayer.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ClockTable.h"
#include "HostOptions.h"
#include "Recorder.h"
#include "Replayer.h"
#include "korvo/Korvo.h"

namespace halsim::detail {

class ClockHost {
 public:
  ClockHost() = default;
  // Stops what runs.
  ~ClockHost();
  ClockHost(const ClockHost&) = delete;
  ClockHost& operator=(const ClockHost&) = delete;

  // Chooses the clock and reads the recording to replay, before any timed part starts; false,
  // having said why on standard error, when the recording cannot be read.
  bool Prepare(const std::string& name, const HostOptions& options,
               korvo::InstanceHandle instance);
  // Publishes /sim/CLOCK/ and starts the recording asked for, once the extensions have
  // published their tables; false, having said why, when its file cannot be written.
  bool Start();
  // Starts the replay asked for, once the robot runs.
  void StartReplay();
  // Ends the replay, the recording and the table.
  void Stop();

 private:
  korvo::InstanceHandle m_instance = 0;
  std::string m_recordPath;
  std::string m_replayPath;
  ReplayErrors m_replayErrors = ReplayErrors::kStop;
  std::optional<Recording> m_recording;
  std::unique_ptr<ClockTable> m_table;
  std::unique_ptr<Recorder> m_recorder;
  std::unique_ptr<Replayer> m_replayer;
};

}  // namespace halsim::detail
