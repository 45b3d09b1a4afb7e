// The simulator host with the extension: halsim-host --extension <library> prints the
// extension's two start-up lines, runs, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(HostTest, PrintsBothStartUpLinesAndStopsOnSigterm) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  std::string host = BRIDGE_HOST;
  std::string option = "--extension";
  std::string library = BRIDGE_LIBRARY;
  // No network listener: the default port may be taken by another host.
  std::string listen = "--listen";
  std::string none = "none";
  char* argv[] = {host.data(), option.data(), library.data(), listen.data(), none.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);

  const std::string expected =
      "DriverStationKorvo Initializing.\nDriverStationKorvo Initialized!\n";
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
  EXPECT_NE(text.find(expected), std::string::npos) << text;

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(output[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
