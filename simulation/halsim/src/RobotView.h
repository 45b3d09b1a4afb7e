// The robot's view: what the robot program sees of the driver station, published under
// /halsim/ds/ for every client of the table service, whatever the program's hooks do.
//
// It runs on a thread of its own, a timed part on the host's clock, and reads the
// driver-station data as the robot base does: everything at its start, then each change as
// soon as the new-data signal announces it. The match time, the count of new-data signals and
// the host's time (sim_time_ms) change all the time, so they are published at most once per
// `tickingPeriod` of the host's clock; what it saw last is published when it stops. Beside
// them it publishes what the robot sends back to its joysticks (the rumble and the output
// bits), looked at whenever it wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "HostClock.h"
#include "halsim/DriverStationData.h"
#include "korvo/Korvo.h"

namespace halsim::detail {

class RobotView {
 public:
  explicit RobotView(korvo::InstanceHandle instance,
                     std::chrono::milliseconds tickingPeriod = kViewTickingPeriod);
  // Stops the view.
  ~RobotView();
  RobotView(const RobotView&) = delete;
  RobotView& operator=(const RobotView&) = delete;

  // Publishes every entry before it returns, then starts the thread that follows the data.
  void Start();
  // Ends the thread and publishes what it saw last. Safe to call more than once, and
  // unstarted.
  void Stop();

 private:
  void Run();
  void PublishAll(const DriverStationSnapshot& seen);
  // Write the fields of `seen` that differ from what was published as one update, record
  // them, and flush if anything was written: the state fields, and those that change on every
  // tick.
  void PublishState(const DriverStationSnapshot& seen);
  void PublishTicking(const DriverStationSnapshot& seen);
  // The same for what the robot sends back to its joysticks now.
  void PublishRobotOutputs();

  const korvo::InstanceHandle m_instance;
  const std::chrono::milliseconds m_tickingPeriod;
  std::atomic<bool> m_stopping{false};
  // The view's place on the host's clock while it runs; new data and Stop wake it.
  std::unique_ptr<ClockSleeper> m_sleeper;
  std::thread m_thread;
  // The thread's own once it runs: what was published.
  DriverStationSnapshot m_published;
  AllJoystickOutputs m_publishedOutputs;
  double m_publishedTime = 0;
};

}  // namespace halsim::detail
