// How fast a peer's change reaches a listener, beside the floor for any cross-thread
// dispatch measured in the same run.
//
// Latency: one change at a time, the writer waits until the listener has handed the value
// back. Baseline: the same round trip between two bare threads, one value passed each way
// with a mutex and a condition variable. Where the scheduler happens to place a pair of
// threads changes a wake-up's cost several times over, so both contenders run with the
// same fixed placement: writer and partner on one CPU, then on two CPUs.
//
// Throughput: a peer writes changes as fast as it can and one listener counts them.
// Baseline: the same number of values pushed through a bare mutex-guarded queue to a
// consumer thread. Threads run where the scheduler puts them.
#include <pthread.h>
#include <sched.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latency runs alternate between the two contenders in this many blocks, so that a slow
// spell of a shared machine falls on both; each block starts with a few unmeasured trips.
constexpr int kBlocks = 20;
constexpr int kWarmUp = 50;

void PinCurrentThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A value handed back to the writer: set by one thread, awaited by another.
class Reply {
 public:
  void Set(long value) {
    {
      std::lock_guard lock(m_mutex);
      m_value = value;
    }
    m_changed.notify_one();
  }
  void WaitFor(long value) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_value == value; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  long m_value = -1;
};

// The baseline round trip: a worker that echoes each request back.
class BareEcho {
 public:
  explicit BareEcho(int cpu) : m_worker([this, cpu] { Run(cpu); }) {}
  ~BareEcho() {
    Send(kStop);
    m_worker.join();
  }

  void RoundTrip(long value) {
    Send(value);
    m_reply.WaitFor(value);
  }

 private:
  static constexpr long kStop = -2;

  void Send(long value) {
    {
      std::lock_guard lock(m_mutex);
      m_request = value;
    }
    m_changed.notify_one();
  }

  void Run(int cpu) {
    PinCurrentThread(cpu);
    long last = -1;
    while (true) {
      long request;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_request != last; });
        request = last = m_request;
      }
      if (request == kStop) return;
      m_reply.Set(request);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  long m_request = -1;
  Reply m_reply;
  std::thread m_worker;
};

// The measured round trip: a peer's write, answered by a listener of the entry. The
// listener moves its notification thread to `cpu` on its first call, during the warm-up.
class KorvoEcho {
 public:
  KorvoEcho(korvo::InstanceHandle instance, int cpu) : m_peer(instance) {
    m_listener = korvo::AddEntryListener(
        korvo::GetEntry(instance, kKey),
        [this, cpu](const korvo::EntryNotification& notification) {
          if (!m_pinned) {
            PinCurrentThread(cpu);
            m_pinned = true;
          }
          m_reply.Set(static_cast<long>(notification.value->GetDouble()));
        },
        korvo::KORVO_NOTIFY_UPDATE);
  }
  // The listener may still be inside m_reply.Set when the last reply arrives.
  ~KorvoEcho() { korvo::RemoveEntryListener(m_listener); }

  void RoundTrip(long value) {
    auto change = korvo::Value::MakeDouble(static_cast<double>(value));
    m_peer.Set(kKey, std::move(change));
    m_reply.WaitFor(value);
  }

 private:
  static constexpr const char* kKey = "/bench/latency";
  korvo::Peer m_peer;
  Reply m_reply;
  bool m_pinned = false;  // only the notification thread touches it
  korvo::ListenerHandle m_listener = 0;
};

struct Percentiles {
  double p50;
  double p99;
};

Percentiles Summarise(std::vector<double>& microseconds) {
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double fraction) {
    return microseconds[static_cast<std::size_t>(fraction * (microseconds.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

template <typename Echo>
void MeasureBlock(Echo& echo, int warmUp, int count, std::vector<double>& samples) {
  for (long value = 0; value < warmUp + count; ++value) {
    auto start = Clock::now();
    echo.RoundTrip(value);
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (value >= warmUp) samples.push_back(elapsed);
  }
}

void MeasureLatency(const char* placement, int writerCpu, int partnerCpu, int roundTrips) {
  PinCurrentThread(writerCpu);
  std::vector<double> bare;
  std::vector<double> measured;
  int perBlock = std::max(1, roundTrips / kBlocks);
  for (int block = 0; block < kBlocks; ++block) {
    {
      BareEcho echo(partnerCpu);
      MeasureBlock(echo, kWarmUp, perBlock, bare);
    }
    // A fresh instance each block, so every block pins a new notification thread.
    korvo::InstanceHandle instance = korvo::CreateInstance();
    {
      KorvoEcho echo(instance, partnerCpu);
      MeasureBlock(echo, kWarmUp, perBlock, measured);
    }
    korvo::DestroyInstance(instance);
  }

  Percentiles base = Summarise(bare);
  Percentiles ours = Summarise(measured);
  double ratio = ours.p50 / base.p50;
  std::printf("latency, %s (CPU %d and %d), %zu round trips each\n", placement, writerCpu,
              partnerCpu, measured.size());
  std::printf("  bare hand-off (baseline)  p50 %8.2f us   p99 %8.2f us\n", base.p50, base.p99);
  std::printf("  korvo peer -> listener    p50 %8.2f us   p99 %8.2f us\n", ours.p50, ours.p99);
  std::printf("  ratio                     p50 %8.2f x    p99 %8.2f x    goal p50 within 2x: %s\n",
              ratio, ours.p99 / base.p99, ratio <= 2.0 ? "met" : "missed");
}

double BareQueueRate(long count) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<korvo::Value>> queue;
  bool consumerIdle = false;
  long consumed = 0;
  auto value = korvo::Value::MakeDouble(1);
  auto start = Clock::now();
  std::thread consumer([&] {
    std::vector<std::shared_ptr<korvo::Value>> batch;
    std::unique_lock lock(mutex);
    while (consumed < count) {
      if (queue.empty()) {
        consumerIdle = true;
        changed.wait(lock, [&] { return !queue.empty(); });
        consumerIdle = false;
      }
      batch.swap(queue);
      lock.unlock();
      consumed += static_cast<long>(batch.size());
      batch.clear();
      lock.lock();
    }
  });
  for (long i = 0; i < count; ++i) {
    bool wake;
    {
      std::lock_guard lock(mutex);
      queue.push_back(value);
      wake = consumerIdle;
    }
    if (wake) changed.notify_one();
  }
  consumer.join();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double KorvoRate(long count) {
  korvo::InstanceHandle instance = korvo::CreateInstance();
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<long> calls{0};
  korvo::AddEntryListener(
      korvo::GetEntry(instance, "/bench/throughput"),
      [&](const korvo::EntryNotification&) {
        // The lock is taken for the last call only.
        if (calls.fetch_add(1, std::memory_order_relaxed) + 1 == count) {
          std::lock_guard lock(mutex);
          done.notify_one();
        }
      },
      korvo::KORVO_NOTIFY_UPDATE);
  double rate;
  {
    korvo::Peer peer(instance);
    std::vector<std::shared_ptr<korvo::Value>> values;
    for (int i = 0; i < 16; ++i) values.push_back(korvo::Value::MakeDouble(i));
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) peer.Set("/bench/throughput", values[i % values.size()]);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return calls.load() == count; });
    rate = count / std::chrono::duration<double>(Clock::now() - start).count();
  }
  korvo::DestroyInstance(instance);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures how fast a peer's change reaches a listener of the table service."};
  int roundTrips = 20000;
  long notifications = 2000000;
  app.add_option("--round-trips", roundTrips,
                 "Round trips per contender and placement for the latency")
      ->check(CLI::Range(1, 100000000));
  app.add_option("--notifications", notifications, "Changes written for the throughput")
      ->check(CLI::Range(1L, 1000000000L));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }

  cpu_set_t allowed;
  if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) {
    std::fprintf(stderr, "bench_notification: cannot read the CPUs this process may use\n");
    return 1;
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  // The last CPUs, since the first ones tend to take more of the machine's interrupts.
  int writerCpu = cpus.back();
  MeasureLatency("writer and partner on one CPU", writerCpu, writerCpu, roundTrips);
  if (cpus.size() > 1) {
    MeasureLatency("writer and partner on two CPUs", cpus[cpus.size() - 2], writerCpu, roundTrips);
  }
  pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);

  double base = BareQueueRate(notifications);
  double ours = KorvoRate(notifications);
  std::printf("notifications per second with one listener, %ld changes\n", notifications);
  std::printf("  bare queue (baseline)   %14.0f /s\n", base);
  std::printf("  korvo peer -> listener  %14.0f /s   ratio %.2f   goal 1,000,000 /s: %s\n", ours,
              ours / base, ours >= 1e6 ? "met" : "missed");
  return 0;
}
