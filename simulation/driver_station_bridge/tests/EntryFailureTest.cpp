// The entry point when the worker cannot start: it reports the failure instead of success,
// and the listeners it registered keep working.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"
#include "support/HalRecorder.h"
#include "support/ThreadStartFailure.h"

extern "C" std::int32_t HALSIM_InitExtension(void);
extern "C" void HALSIM_StopExtension(void);

namespace bridge_test {
namespace {

TEST(EntryFailureTest, WorkerThatCannotStartMakesTheEntryPointFail) {
  // Creates the default instance, and its threads, before threads stop starting.
  korvo::Peer client(korvo::GetDefaultInstance().GetHandle());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::int32_t status = 0;
  {
    ThreadStartFailure failure;
    status = HALSIM_InitExtension();
  }
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(output, "DriverStationKorvo Initializing.\n");
  EXPECT_NE(errors.find("DriverStationKorvo: cannot start the tick thread"), std::string::npos)
      << errors;

  ClearHalCalls();
  ASSERT_TRUE(client.Set("/sim/DS_CONTROL/mode/enabled?", korvo::Value::MakeBoolean(true)));
  ASSERT_TRUE(WaitForHalCalls(
      [](const RecordedCalls& calls) {
        return !calls.empty() && calls.back().call.function == Hal::NewData;
      },
      std::chrono::seconds(10)));
  std::vector<HalCall> calls;
  for (const RecordedCall& recorded : GetHalCalls()) {
    calls.push_back(recorded.call);
  }
  EXPECT_EQ(calls, PushCalls(0, true, false));
  HALSIM_StopExtension();
}

}  // namespace
}  // namespace bridge_test
