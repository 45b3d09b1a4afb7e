#include "Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Say.h"
#include "halsim/Clock.h"
#include "halsim/ClockControl.h"
#include "halsim/ControlTable.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"
#include "korvo/server/Recording.h"

namespace halsim::detail {
namespace {

constexpr const char* kRecordAsked = "/sim/CLOCK/record?";
constexpr const char* kRecordFile = "/sim/CLOCK/record_file";
constexpr std::string_view kRecordedPrefixes[] = {halsim::control::kPrefix, "/sim/MATCH/"};

// "halsim-recording-20260131-180405.jsonl", with "-2", "-3" ... for a name taken.
std::string RecordingName(int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("halsim-recording-") + stamp +
         (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".jsonl";
}

}  // namespace

Recorder::Recorder(korvo::InstanceHandle instance) : m_instance(instance) {}

Recorder::~Recorder() {
  if (m_recordListener != 0) korvo::RemoveEntryListener(m_recordListener);
  Stop();
}

void Recorder::Publish() {
  ShowState();
  m_recordListener = korvo::AddEntryListener(
      korvo::GetEntry(m_instance, kRecordAsked),
      [this](const korvo::EntryNotification& notification) { OnRecordAsked(notification); },
      korvo::KORVO_NOTIFY_UPDATE);
}

std::string Recorder::Start(const std::string& path, bool fresh) {
  Stop();
  // Opened without blocking, so that a FIFO with no reader is refused rather than waited for
  // (the host could not be stopped meanwhile); written with blocking writes.
  const int descriptor = open(
      path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (fresh ? O_EXCL : O_TRUNC), 0644);
  const bool blocking = descriptor >= 0 && fcntl(descriptor, F_SETFL, 0) == 0;
  std::FILE* file = blocking ? fdopen(descriptor, "w") : nullptr;
  // Why nothing can be recorded into the file; said, but for a file that is there already,
  // which the Record button passes over for the next name.
  const auto refuse = [&path, fresh](int error) {
    const std::string refusal = "cannot record into " + path + ": " + std::strerror(error);
    if (!(fresh && error == EEXIST)) Say("halsim: ", EscapeText(refusal));
    errno = error;
    return refusal;
  };
  if (file == nullptr) {
    const int error = errno;
    if (descriptor >= 0) close(descriptor);
    return refuse(error);
  }
  const bool manual = GetClockState().mode == ClockMode::kManual;
  const std::string header = korvo::server::EncodeRecordingHeader(manual ? "manual" : "real");
  // A file that takes not even the header (a full disk, /dev/full) is refused as one that
  // cannot be opened: nothing would be recorded.
  if (std::fputs(header.c_str(), file) < 0 || std::fputc('\n', file) == EOF ||
      std::fflush(file) != 0) {
    const int error = errno;
    std::fclose(file);
    return refuse(error);
  }
  {
    std::lock_guard lock(m_mutex);
    m_file = file;
    m_path = path;
    m_start = HALSIM_GetClockTime();
  }
  for (const std::string_view prefix : kRecordedPrefixes) {
    for (const korvo::EntryInfo& entry : korvo::GetEntries(m_instance, prefix)) {
      m_listeners.push_back(korvo::AddEntryListener(
          korvo::GetEntry(m_instance, entry.key),
          [this](const korvo::EntryNotification& notification) { OnWrite(notification); },
          korvo::KORVO_NOTIFY_UPDATE));
    }
  }
  Say("halsim: recording what clients write into ", EscapeText(path));
  ShowState();
  return "";
}

void Recorder::Stop() {
  // Removed before the file closes, and without the lock, which a listener may be waiting for.
  for (const korvo::ListenerHandle listener : m_listeners) korvo::RemoveEntryListener(listener);
  m_listeners.clear();
  {
    std::lock_guard lock(m_mutex);
    if (m_file == nullptr) return;
    WriteLineLocked(korvo::server::EncodeRecordingEnd(HALSIM_GetClockTime() - m_start));
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    Say("halsim: recorded into ", EscapeText(m_path));
  }
  ShowState();
}

void Recorder::OnWrite(const korvo::EntryNotification& notification) {
  if ((notification.flags & korvo::KORVO_NOTIFY_AUTOMATED) != 0) return;
  // The value in force once the extensions' listeners, which come before this one, have
  // answered the write: one they wrote back is recorded as they left it, so that a replay
  // applies what took effect and finds nothing to refuse.
  std::shared_ptr<korvo::Value> inForce = korvo::GetEntryValue(notification.entry);
  if (!inForce) inForce = notification.value;
  {
    std::lock_guard lock(m_mutex);
    if (m_file == nullptr) return;
    WriteLineLocked(korvo::server::EncodeRecordedWrite(HALSIM_GetClockTime() - m_start,
                                                       {notification.name, inForce}));
    if (m_file != nullptr) return;
  }
  // The file could not be written: the recording has ended.
  ShowState();
}

void Recorder::OnRecordAsked(const korvo::EntryNotification& notification) {
  const bool asked = notification.value->IsBoolean() && notification.value->GetBoolean();
  bool recording = false;
  {
    std::lock_guard lock(m_mutex);
    recording = m_file != nullptr;
  }
  if (asked && !recording) {
    // The writer's answer says why, when no recording could be started.
    korvo::NotificationHold hold = korvo::HoldNotification();
    std::string refusal;
    // A new file of its own each time, never one that is there already.
    for (int attempt = 1; attempt < 100; ++attempt) {
      refusal = Start(RecordingName(attempt), true);
      if (refusal.empty() || errno != EEXIST) break;
    }
    ShowState();
    hold.Release(refusal);
    return;
  }
  if (notification.value->IsBoolean() && !asked) Stop();
  // The state in force, over a value of another type too.
  ShowState();
}

void Recorder::WriteLineLocked(const std::string& line) {
  if (std::fputs(line.c_str(), m_file) >= 0 && std::fputc('\n', m_file) != EOF &&
      std::fflush(m_file) == 0) {
    return;
  }
  Say("halsim: the recording into ", EscapeText(m_path), " stopped: ", std::strerror(errno));
  std::fclose(m_file);
  m_file = nullptr;
}

void Recorder::ShowState() {
  bool recording = false;
  std::string path;
  {
    std::lock_guard lock(m_mutex);
    recording = m_file != nullptr;
    path = m_path;
  }
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kRecordAsked),
                           korvo::Value::MakeBoolean(recording));
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kRecordFile),
                           korvo::Value::MakeString(path));
  korvo::Flush(m_instance);
}

}  // namespace halsim::detail
