// Captures the process's standard output and standard error for the console (ConsoleLog)
// while they still reach where they pointed before, byte for byte and as soon as written.
//
// File descriptors 1 and 2 are pointed at pipes that a thread reads: it writes what comes on
// to the saved descriptors (the terminal, a file, a pipe) and into the console's lines, and
// publishes them at most once per kConsolePublishPeriod. Everything that writes to 1 or 2 is
// captured so: the program, the extensions, the host itself and the processes they start.
//
// A process that dies at once after writing (an abort, a sanitizer's report) could leave what
// it wrote last in the pipes, unread, or in the thread's hands. On abort() (SIGABRT, unless
// the program or a sanitizer handles it) the process waits, 2 s at most, until the thread has
// passed on what was written. A small child process, forked before anything is redirected,
// holds the pipes' read ends: once this process is gone (or Stop() ran) it writes whatever is
// left on to the saved descriptors and exits.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <thread>

#include "ConsoleLog.h"
#include "korvo/Korvo.h"

namespace halsim::detail {

class ConsoleCapture {
 public:
  // Starts capturing and publishes the (empty) console at once. A stream that cannot be
  // captured (descriptor closed, no pipe) is left as it is, with a warning on standard error.
  explicit ConsoleCapture(korvo::InstanceHandle instance);
  // Stops.
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Flushes the C and C++ streams, points 1 and 2 back where they were, and passes on and
  // publishes everything written before. Safe to call more than once.
  void Stop();

  // Writes `text` where standard error pointed before, past the console: for what the
  // table's clients must not read (the server's token).
  void WriteUncaptured(std::string_view text);

 private:
  struct Captured {
    int target = -1;  // 1 or 2
    Stream stream = Stream::kOutput;
    int saved = -1;       // where `target` pointed before
    int read = -1;        // the pipe's read end; -1 when the stream is not captured
    bool passing = true;  // false once writing to `saved` failed
  };

  void Run();
  // Reads what `captured` has, once or (draining) until it is empty; returns whether the pipe
  // is still open.
  bool ReadFrom(Captured& captured, bool drain);
  void StartRescuer();
  // Has an abort() wait for the thread to pass on what was written.
  void WatchAborts();

  const korvo::InstanceHandle m_instance;
  Captured m_streams[2];
  int m_wake[2] = {-1, -1};  // a byte on it tells the thread to finish
  int m_alive = -1;          // the rescuer's pipe: a byte on it lets the rescuer finish
  pid_t m_rescuer = -1;
  bool m_watchingAborts = false;
  ConsoleLog m_log;  // the thread's own
  std::thread m_thread;
};

}  // namespace halsim::detail
