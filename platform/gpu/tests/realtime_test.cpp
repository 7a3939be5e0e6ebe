// The real-time requests of the GPU layer's threads: the render thread, and the driver's workers
// started by an instance that asks for them (checked on llvmpipe, whose workers are named).

#include "platform/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace platform::gpu {
namespace {

// Whether this process may make a thread SCHED_FIFO (tried on a thread of its own).
bool fifo_allowed() {
  bool allowed = false;
  std::thread([&allowed] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

// The scheduling policy of the render thread, read on it.
int render_thread_policy(const Device& device) {
  std::promise<int> policy;
  auto answer = policy.get_future();
  device.post([&policy] { policy.set_value(sched_getscheduler(0)); });
  device.poll(true);
  return answer.get();
}

// The policies of this process's threads whose name starts with `prefix`.
std::vector<int> policies_of_threads(const std::string& prefix) {
  std::vector<int> policies;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return policies;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    policies.push_back(sched_getscheduler(std::stoi(entry->d_name)));
  }
  closedir(tasks);
  return policies;
}

TEST(RealtimeThreads, TheRenderThreadAsksForFifoOnlyWhenTold) {
  if (!fifo_allowed()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
  Instance instance;
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter);
  struct Case {
    bool realtime;
    int policy;
  };
  for (const Case& c : {Case{false, SCHED_OTHER}, Case{true, SCHED_FIFO}}) {
    Device device = adapter->request_device({"realtime", Feature::none, RenderThread::dedicated, c.realtime});
    ASSERT_TRUE(device.is_valid());
    EXPECT_EQ(render_thread_policy(device), c.policy) << "realtime " << c.realtime;
  }
}

TEST(RealtimeThreads, ADisplayOpenedForRealtimeWorkersStartsThemFifo) {
  if (!fifo_allowed()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
  Instance instance({.realtime_workers = true});
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter);
  if (adapter->get_info().name.find("llvmpipe") == std::string::npos) GTEST_SKIP() << "workers are llvmpipe's";
  const std::vector<int> workers = policies_of_threads("llvmpipe-");
  ASSERT_FALSE(workers.empty());
  for (int policy : workers) EXPECT_EQ(policy, SCHED_FIFO);
  // The instance's own thread is not changed.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace platform::gpu
