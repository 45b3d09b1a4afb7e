// A robot program for the host's end-to-end tests (test_host.py). HALSIM_TEST_ROBOT says
// what it does beside running:
//   publish  publishes telemetry every teleoperated period
//   throw    its first teleoperated period throws std::runtime_error("no motors")
//   block    its TeleopInit blocks until the file HALSIM_TEST_RELEASE exists (a minute at most)
//   construct  its constructor says "test robot: constructing" and blocks as `block` does
//   console  at its start writes a few test lines to standard output and error, then
//            "console: done"
//   flood    at its start writes a megabyte without a newline, then 2000 numbered lines and
//            "console: done"
//   large    at its start publishes /robot/large, a text of 5 MiB, and writes 500 lines of
//            300 bytes, then "console: done": entries larger than a client may write
//   many     at its start publishes 20,000 entries, /robot/many/N, in no order of their keys
//   fork     at its start forks a child that lives on, without exec, until the program has
//            ended (a minute at most), and says "test robot: forked PID"
//   spawn    at its start forks and execs grep, without a shell between, to print the
//            signals that the process it starts has blocked and ignored
//   exit     at its start forks a child that calls exit(0) at once ("test robot: child
//            exited" once it has), and its TeleopInit calls exit(3)
//   abort    its TeleopInit writes 4000 numbered lines to standard error, "test robot: last
//            line", and aborts at once
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

namespace {

std::string Behaviour() {
  const char* value = std::getenv("HALSIM_TEST_ROBOT");
  return value == nullptr ? "" : value;
}

void WriteLines() {
  std::cout << "plain output" << std::endl;
  std::cerr << "plain error" << std::endl;
  std::cout << "escape \x1b[2J, bell \a, bad byte \xff, tab\tkept" << std::endl;
  std::cout << "[stderr] on standard output" << std::endl;
  std::cout << "console: done" << std::endl;
}

void WriteFlood() {
  std::cout << std::string(1024 * 1024, 'm') << std::endl;
  for (int i = 0; i < 2000; ++i) std::cout << "flood " << i << '\n';
  std::cout << "console: done" << std::endl;
}

// Lines straight to descriptor 2, the last of them written just before the abort: the
// console's thread is still passing them on when abort() is called.
void WriteAndAbort() {
  std::string lines;
  for (int i = 0; i < 4000; ++i) {
    lines += "abort " + std::to_string(i) + " " + std::string(60, 'a') + "\n";
  }
  lines += "test robot: last line\n";
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t written = write(STDERR_FILENO, lines.data() + done, lines.size() - done);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  std::abort();
}

// A child that holds a copy of every descriptor the program has, as long as the program lives.
void Fork() {
  const pid_t parent = getpid();
  if (fork() != 0) return;
  std::cout << "test robot: forked " << getpid() << std::endl;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (getppid() == parent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _exit(0);
}

// Forks and execs grep, without a shell between, which prints the signals that the process
// has blocked and ignored.
void PrintSignalsOfAChild() {
  const pid_t child = fork();
  if (child == 0) {
    execlp("grep", "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr);
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

// A child that ends with exit(), as a copy of the host without exec may: its exit is its own.
void ForkAChildThatExits() {
  const pid_t child = fork();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The exit handlers of ThreadSanitizer and of AddressSanitizer (with its leak check) never
  // end in a child forked from a process with threads; the release build checks that the
  // child's exit() says nothing.
  if (child == 0) _exit(0);
#endif
  if (child == 0) std::exit(0);
  if (child > 0 && waitpid(child, nullptr, 0) == child) {
    std::cout << "test robot: child exited" << std::endl;
  }
}

// Until the file HALSIM_TEST_RELEASE exists, a minute at most.
void WaitForRelease() {
  const char* release = std::getenv("HALSIM_TEST_RELEASE");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (release != nullptr && !std::filesystem::exists(release) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << "test robot: released" << std::endl;
}

class TestRobot : public halsim::RobotBase {
 public:
  TestRobot() : m_behaviour(Behaviour()) {
    if (m_behaviour != "construct") return;
    std::cout << "test robot: constructing" << std::endl;
    WaitForRelease();
  }

 private:
  void RobotInit() override {
    std::cout << "test robot: ready (" << m_behaviour << ")" << std::endl;
    if (m_behaviour == "console") WriteLines();
    if (m_behaviour == "flood") WriteFlood();
    if (m_behaviour == "large") {
      Publish("large", std::string(5 * 1024 * 1024, 'l'));
      for (int i = 0; i < 500; ++i) std::cout << std::string(300, 'w') << '\n';
      std::cout << "console: done" << std::endl;
    }
    if (m_behaviour == "many") {
      constexpr int kMany = 20000;
      for (int i = 0; i < kMany; ++i) Publish("many/" + std::to_string(i * 7919 % kMany), i);
    }
    if (m_behaviour == "fork") Fork();
    if (m_behaviour == "spawn") PrintSignalsOfAChild();
    if (m_behaviour == "exit") ForkAChildThatExits();
  }

  void TeleopInit() override {
    std::cout << "test robot: teleoperated" << std::endl;
    if (m_behaviour == "block") WaitForRelease();
    if (m_behaviour == "exit") std::exit(3);
    if (m_behaviour == "abort") WriteAndAbort();
  }

  void TeleopPeriodic() override {
    ++m_periods;
    if (m_behaviour == "throw") throw std::runtime_error("no motors");
    if (m_behaviour != "publish" && m_behaviour != "block") return;
    Publish("periods", m_periods);
    Publish("drive/ready", true);
    Publish("state", "driving");
    Publish("wheels", std::vector<double>{0.5, -0.5});
    Publish("buttons", std::vector<bool>{true, false});
    Publish("names", std::vector<std::string>{"left", "right"});
    Publish("label", "caf\xe9");  // Latin-1, not UTF-8
    Publish("/test/absolute", m_periods * 2);
  }

  const std::string m_behaviour;
  int m_periods = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return halsim::RunRobot<TestRobot>(argc, argv, {"test_robot", "A robot program for tests."});
}
