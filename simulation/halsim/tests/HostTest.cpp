// halsim-host end to end: the real program with the test extensions, stopped by signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The host program run with its standard output and error captured. The destructor kills it
// if it still runs.
class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Served on no port, so that hosts started by tests in parallel (or a user's own host)
    // do not compete for the default one.
    std::vector<std::string> argv = {HALSIM_HOST_PATH, "--listen", "none"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cArgv;
    for (auto& argument : argv) cArgv.push_back(argument.data());
    cArgv.push_back(nullptr);
    const int error =
        posix_spawn(&m_pid, HALSIM_HOST_PATH, &actions, nullptr, cArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (error != 0) throw std::runtime_error("cannot start " HALSIM_HOST_PATH);
  }

  ~HostProcess() {
    if (!m_status) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
    close(m_err);
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads output until standard output (or error) contains `text` or `timeout` passes.
  bool WaitForStdout(const std::string& text, std::chrono::seconds timeout = 30s) {
    return WaitFor(m_stdout, text, timeout);
  }
  bool WaitForStderr(const std::string& text, std::chrono::seconds timeout = 30s) {
    return WaitFor(m_stderr, text, timeout);
  }

  void Signal(int signal) { kill(m_pid, signal); }

  // Waits up to `timeout` for the program to exit, reading all its output; returns the exit
  // status, or -1 if it did not exit normally in time.
  int Wait(std::chrono::seconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (ReadSome(100ms)) {
      if (Clock::now() > deadline) return -1;
    }
    while (!m_status) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
      } else if (Clock::now() > deadline) {
        return -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
  }

  const std::string& Stdout() const { return m_stdout; }
  const std::string& Stderr() const { return m_stderr; }

 private:
  bool WaitFor(const std::string& stream, const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
      if (Clock::now() > deadline || !ReadSome(100ms)) break;
    }
    return stream.find(text) != std::string::npos;
  }

  // Reads what is available on either pipe within `timeout`; false once both are closed.
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{m_outOpen ? m_out : -1, POLLIN, 0}, {m_errOpen ? m_err : -1, POLLIN, 0}};
    if (!m_outOpen && !m_errOpen) return false;
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    Drain(fds[0], m_stdout, m_outOpen);
    Drain(fds[1], m_stderr, m_errOpen);
    return m_outOpen || m_errOpen;
  }

  static void Drain(const pollfd& fd, std::string& text, bool& open) {
    if (fd.fd < 0 || fd.revents == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      open = false;
    }
  }

  pid_t m_pid = 0;
  int m_out = -1;
  int m_err = -1;
  bool m_outOpen = true;
  bool m_errOpen = true;
  std::string m_stdout;
  std::string m_stderr;
  std::optional<int> m_status;
};

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// What the robot program sees, and prints, before any driver station has spoken.
const std::string kDefaultLine =
    "robot: enabled=false mode=teleoperated estop=false fms_attached=false ds_attached=false "
    "station=red 1";

class HostSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(HostSignalTest, RunsTheExtensionReportsChangesOnceAndStopsCleanly) {
  HostProcess host({"--extension", HALSIM_TEST_EXT_DRIVER});
  ASSERT_TRUE(host.WaitForStdout("driver: done\n")) << host.Stdout() << host.Stderr();
  host.Signal(GetParam());
  ASSERT_EQ(host.Wait(), 0) << host.Stdout() << host.Stderr();

  const std::string rest =
      " mode=autonomous estop=false fms_attached=false ds_attached=true station=blue 2";
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "robot: "),
            (std::vector<std::string>{kDefaultLine, "robot: enabled=false" + rest,
                                      "robot: joystick 1: axes=2 buttons=2 povs=0 name=\"Pad\"",
                                      "robot: enabled=true" + rest}));
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "published /halsim/ds/joystick/1/"),
            (std::vector<std::string>{
                "published /halsim/ds/joystick/1/axes [0.5 -0.5]",
                "published /halsim/ds/joystick/1/buttons [true false]",
                "published /halsim/ds/joystick/1/name \"Pad\"",
                "published /halsim/ds/joystick/1/povs []",
            }));
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "published /halsim/ds/joystick/").size(), 24u);
  std::vector<std::string> published;
  for (const std::string& line : LinesStartingWith(host.Stdout(), "published ")) {
    if (!line.starts_with("published /halsim/ds/joystick/")) published.push_back(line);
  }
  EXPECT_EQ(published, (std::vector<std::string>{
                           "published /halsim/ds/alliance_station_id 4",
                           "published /halsim/ds/autonomous true",
                           "published /halsim/ds/ds_attached true",
                           "published /halsim/ds/enabled true",
                           "published /halsim/ds/estop false",
                           "published /halsim/ds/event_name \"\"",
                           "published /halsim/ds/fms_attached false",
                           "published /halsim/ds/game_message \"LRL\"",
                           "published /halsim/ds/match_number 0",
                           "published /halsim/ds/match_time 19",
                           "published /halsim/ds/match_type \"practice\"",
                           "published /halsim/ds/new_data_count 20",
                           "published /halsim/ds/replay_number 0",
                           "published /halsim/ds/test false",
                       }));
  EXPECT_NE(host.Stdout().find("driver: stopped\n"), std::string::npos) << host.Stdout();
  EXPECT_NE(host.Stderr().find(std::string("loaded 1 extension (") + HALSIM_TEST_EXT_DRIVER),
            std::string::npos)
      << host.Stderr();
  EXPECT_NE(host.Stderr().find("Ctrl-C"), std::string::npos) << host.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) {
                           return param.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(HostTest, RunsWithoutExtensionsUntilStopped) {
  HostProcess host({});
  // The start-up line is printed once the robot program runs.
  EXPECT_TRUE(host.WaitForStderr("Ctrl-C")) << host.Stderr();
  EXPECT_NE(host.Stderr().find("no extensions loaded"), std::string::npos) << host.Stderr();
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  EXPECT_EQ(host.Stdout(), kDefaultLine + "\n");
}

struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;
  int status;
  std::vector<std::string> stderrParts;
  std::vector<std::string> stdoutParts;
};

TEST(HostTest, FailuresExitWithStatusTwoAndSayWhy) {
  const std::vector<FailureCase> cases = {
      {"failing extension after a good one",
       {"--extension", HALSIM_TEST_EXT_DRIVER, "--extension", HALSIM_TEST_EXT_FAILING},
       2,
       {std::string("'") + HALSIM_TEST_EXT_FAILING + "'", "failed with status 7"},
       {"driver: stopped\n"}},
      {"missing extension",
       {"--extension", "/nonexistent/libnothing.so"},
       2,
       {"'/nonexistent/libnothing.so'", "No such file or directory"},
       {}},
      {"extension without entry point",
       {"--extension", HALSIM_TEST_EXT_NO_ENTRY},
       2,
       {"does not export HALSIM_InitExtension"},
       {}},
      {"unknown option", {"--bogus"}, 2, {"--bogus"}, {}},
      {"option without its value", {"--extension"}, 2, {"--extension"}, {}},
      {"stray argument", {"extra"}, 2, {"extra"}, {}},
      {"allowed host with a port", {"--allow-host", "robot.lan:7355"}, 2, {"robot.lan:7355"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(c.arguments);
    ASSERT_EQ(host.Wait(), c.status) << host.Stdout() << host.Stderr();
    for (const auto& part : c.stderrParts) {
      EXPECT_NE(host.Stderr().find(part), std::string::npos) << host.Stderr();
    }
    for (const auto& part : c.stdoutParts) {
      EXPECT_NE(host.Stdout().find(part), std::string::npos) << host.Stdout();
    }
    EXPECT_EQ(LinesStartingWith(host.Stdout(), "robot: ").size(), 0u);
  }
}

TEST(HostTest, HelpExplainsEveryOption) {
  HostProcess host({"--help"});
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  for (const std::string part :
       {"--extension", "PATH", "--allow-host", "NAME", "--help", "Ctrl-C", "SIGTERM"}) {
    EXPECT_NE(host.Stdout().find(part), std::string::npos) << part << " in " << host.Stdout();
  }
}

}  // namespace
