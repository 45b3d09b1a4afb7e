// The simulator host with both extensions: halsim-host loads the driver-station extension
// and the practice match, prints both start-up lines, runs, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(HostTest, LoadsBesideTheBridgeAndStopsOnSigterm) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  std::vector<std::string> arguments = {MATCH_HOST,    "--extension", BRIDGE_LIBRARY, "--extension",
                                        MATCH_LIBRARY, "--listen",    "none"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, MATCH_HOST, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);

  const std::string expected = "PracticeMatch Initializing.\nPracticeMatch Initialized!\n";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{output[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) {
      continue;
    }
    char buffer[512];
    const ssize_t count = read(output[0], buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_NE(text.find("DriverStationKorvo Initialized!"), std::string::npos) << text;
  EXPECT_NE(text.find(expected), std::string::npos) << text;

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(output[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
