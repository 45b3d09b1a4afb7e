#include "ClockHost.h"

#include <sys/stat.h>

#include <utility>

#include "Say.h"
#include "halsim/ClockControl.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"

namespace halsim::detail {
namespace {

// Whether `a` and `b` name one file that exists, by whatever paths or links.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

ClockHost::~ClockHost() { Stop(); }

bool ClockHost::Prepare(const std::string& name, const HostOptions& options,
                        korvo::InstanceHandle instance) {
  m_instance = instance;
  m_recordPath = options.record;
  m_replayPath = options.replay;
  m_replayErrors =
      options.replayErrors == "continue" ? ReplayErrors::kContinue : ReplayErrors::kStop;
  if (!m_replayPath.empty()) {
    std::string error;
    m_recording = ReadRecording(m_replayPath, error);
    if (!m_recording) {
      Say(name, ": cannot replay: ", error);
      return false;
    }
    // Recording would replace the recording being replayed, and a replay cut short would leave
    // only the part of it that ran.
    if (!m_recordPath.empty() && SameFile(m_recordPath, m_replayPath)) {
      Say(name, ": cannot record into ", EscapeText(m_recordPath),
          ": it is the recording being replayed (--replay); record into another file");
      return false;
    }
  }
  SetClockMode(options.clock == "manual" ? ClockMode::kManual : ClockMode::kReal);
  // Time does not move while the listeners have a client's write in hand: it may wake a part.
  SetClockIdleProbe([instance] { return korvo::GetListenerBacklog(instance) == 0; });
  return true;
}

bool ClockHost::Start() {
  m_table = std::make_unique<ClockTable>(m_instance);
  m_table->Start();
  m_recorder = std::make_unique<Recorder>(m_instance);
  if (!m_recordPath.empty() && !m_recorder->Start(m_recordPath).empty()) return false;
  m_recorder->Publish();
  if (!m_recording) Replayer::PublishNone(m_instance);
  return true;
}

void ClockHost::StartReplay() {
  if (!m_recording) return;
  m_replayer =
      std::make_unique<Replayer>(m_instance, m_replayPath, std::move(*m_recording), m_replayErrors);
  m_recording.reset();
  m_replayer->Start();
}

void ClockHost::Stop() {
  m_replayer.reset();
  m_recorder.reset();
  m_table.reset();
  if (m_instance != 0) SetClockIdleProbe({});
  m_instance = 0;
}

}  // namespace halsim::detail
