// What a robot program publishes with RobotBase::Publish: each value is taken at once into a
// slot of its key and written into the table service when the robot flushes, once a period.
// A key published before reuses its slot, so publishing it again allocates nothing (as long
// as a text or an array fits in what its slot held before).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/Korvo.h"

namespace halsim::detail {

class Telemetry {
 public:
  // Relative keys go under this prefix; a key that starts with "/" goes where it says.
  static constexpr std::string_view kPrefix = "/robot/";

  explicit Telemetry(korvo::InstanceHandle instance) : m_instance(instance) {}

  // Any thread. A key that is not valid, or that lies under /halsim/ (the host's own), is
  // refused with a warning on standard error, once per key.
  void Publish(std::string_view key, bool value);
  void Publish(std::string_view key, double value);
  void Publish(std::string_view key, std::string_view value);
  void Publish(std::string_view key, const std::vector<bool>& value);
  void Publish(std::string_view key, std::span<const double> value);
  void Publish(std::string_view key, std::span<const std::string> value);

  // Writes every value published since the last flush into the instance and sends them to
  // its peers. Called by one thread at a time (the robot's), or by each Publish once
  // FlushEachPublish was called.
  void Flush();
  // From now on each Publish writes its value out at once: for a robot that has stopped,
  // whose periods no longer flush what its other threads publish.
  void FlushEachPublish() { m_flushEach = true; }

 private:
  struct Slot {
    korvo::EntryHandle entry = 0;  // 0: the key was refused
    korvo::ValueType type = korvo::KORVO_UNASSIGNED;
    bool changed = false;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<bool> booleans;
    std::vector<double> numbers;
    std::vector<std::string> texts;
  };

  // The slot of `key`, made on its first use; nullptr for a refused key. Under m_mutex.
  Slot* Find(std::string_view key);
  // The slot, marked changed and of `type`, to write the value into; nullptr if refused.
  Slot* Take(std::string_view key, korvo::ValueType type);
  // Takes the slot of `key` and lets `write` put the value into it, under the lock; then
  // flushes, outside it, when each publish is to be.
  template <typename Write>
  void Put(std::string_view key, korvo::ValueType type, const Write& write);

  const korvo::InstanceHandle m_instance;
  std::mutex m_mutex;
  std::map<std::string, Slot, std::less<>> m_slots;
  // Flush's values, kept so that their room is reused: the lock is released before they are
  // written into the instance.
  std::mutex m_flushMutex;
  std::vector<std::pair<korvo::EntryHandle, std::shared_ptr<korvo::Value>>> m_outgoing;
  std::atomic<bool> m_flushEach{false};
};

}  // namespace halsim::detail
