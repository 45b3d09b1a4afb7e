// Records what clients write into the control tables (/sim/DS_CONTROL/, /sim/MATCH/) with the
// host's time, as a recording (korvo/server/Recording.h) flushed line by line: each write with
// the value in force once the extensions have answered it, so that one they wrote back is
// recorded as it took effect. The writes of automated peers (the practice match) are left
// out: they follow from what clients did.
//
// It listens to every entry of those tables that exists when it starts, after the extensions'
// own listeners, so that under the manual clock a write's time is the one at which the parts
// went on with it. /sim/CLOCK/record? starts (true) and ends (false) a recording from a client
// (the dashboard's Record button), into a new file in the current directory;
// /sim/CLOCK/record_file names the file being written or written last (read-only).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "korvo/Korvo.h"

namespace halsim::detail {

class Recorder {
 public:
  explicit Recorder(korvo::InstanceHandle instance);
  // Ends a recording under way.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Publishes record? and record_file and listens to record?.
  void Publish();
  // Starts recording into `path` (replaced if it exists, or a new file of its own if `fresh`)
  // and returns ""; when it cannot be written, returns why ("cannot record into PATH: ..."),
  // said on standard error too, with errno set. A recording under way is ended first.
  std::string Start(const std::string& path, bool fresh = false);
  // Writes the end line and closes the file. Safe when nothing is recorded. Not from one of
  // the recording's own listeners.
  void Stop();

 private:
  void OnWrite(const korvo::EntryNotification& notification);
  void OnRecordAsked(const korvo::EntryNotification& notification);
  // Writes a line and flushes it; on failure closes the file and says so. `m_mutex` is held.
  void WriteLineLocked(const std::string& line);
  void ShowState();

  const korvo::InstanceHandle m_instance;
  korvo::ListenerHandle m_recordListener = 0;
  // The recording's listeners; touched only by Start and Stop, which never run at once (the
  // notification thread runs the record? listener one call at a time, the host stops it
  // after removing that listener).
  std::vector<korvo::ListenerHandle> m_listeners;
  // Guards the file; taken by the recording's listeners, never held while removing them.
  std::mutex m_mutex;
  std::FILE* m_file = nullptr;
  std::string m_path;
  std::int64_t m_start = 0;
};

}  // namespace halsim::detail
