// A host that forks while its other threads are inside the module: the child
// (and a child of the child) must compute the same results as the parent and
// never hang. A program of its own that loads the module as a host does, so
// that nothing else of the module is in the process.
//
// Every child gets a few seconds; one that has not exited by then is killed
// and counted as hung, so a deadlock fails the test instead of stalling it.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"

namespace {

using object::ObjectPtr;

constexpr int64_t kLength = 2000000;  // well past the grain at which work is split
constexpr int64_t kOrder = 300;
constexpr double kTimeoutSeconds = 10;

// The module's table, loaded once; nullptr when it cannot be loaded.
object::NativeTable* Table() {
  static std::shared_ptr<object::NativeTable> table = [] {
    void* handle = dlopen(VEDUVEZE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::shared_ptr<object::NativeTable>();
    auto entry = reinterpret_cast<object::ModuleEntry>(dlsym(handle, "OrvekModule"));
    return entry == nullptr ? nullptr : entry();
  }();
  return table.get();
}

ObjectPtr Call(const char* name, std::vector<ObjectPtr> args) {
  return Table()->entries.at(name)(object::Args(args));
}

ObjectPtr I(int64_t v) { return object::NewInt(v); }
ObjectPtr F(double v) { return std::make_shared<object::Float>(v); }

// What a child computes, and the parent's answers to compare it with.
struct Work {
  ObjectPtr vector;  // arange(kLength): its sums are exact in any order
  ObjectPtr matrix;  // kOrder x kOrder, diagonally dominant
  double sum = 0;
  std::vector<double> inverse;
};

std::vector<double> Flatten(const ObjectPtr& rows) {
  std::vector<double> out;
  auto* list = dynamic_cast<const object::List*>(rows.get());
  if (list == nullptr) return out;
  for (const ObjectPtr& row : list->Elements) {
    auto* r = dynamic_cast<const object::List*>(row.get());
    if (r == nullptr) return {};
    for (const ObjectPtr& e : r->Elements) {
      auto* f = dynamic_cast<const object::Float*>(e.get());
      if (f == nullptr) return {};
      out.push_back(f->Value);
    }
  }
  return out;
}

double SumOfDouble(const Work& w) {
  ObjectPtr s = Call("sum", {Call("add", {w.vector, w.vector})});
  // A whole sum comes back as a host integer.
  if (auto* i = dynamic_cast<const object::Integer*>(s.get())) return static_cast<double>(i->Value);
  auto* f = dynamic_cast<const object::Float*>(s.get());
  return f != nullptr ? f->Value : -1;
}

std::vector<double> Inverse(const Work& w) { return Flatten(Call("to_list", {Call("inv", {w.matrix})})); }

Work MakeWork() {
  Work w;
  w.vector = Call("arange", {I(kLength)});
  std::vector<ObjectPtr> rows;
  for (int64_t r = 0; r < kOrder; r++) {
    std::vector<ObjectPtr> row;
    for (int64_t c = 0; c < kOrder; c++) {
      row.push_back(F(static_cast<double>((r * 31 + c * 17) % 23) / 230 + (r == c ? 4 : 0)));
    }
    rows.push_back(std::make_shared<object::List>(std::move(row)));
  }
  w.matrix = Call("array", {std::make_shared<object::List>(std::move(rows))});
  w.sum = SumOfDouble(w);
  w.inverse = Inverse(w);
  return w;
}

// Threads of the host that keep calling the module: one adds the long
// vectors (its calls are split over the module's workers and take results
// from its cache of mappings), one turns an array into a list of Floats.
class BusyHost {
 public:
  explicit BusyHost(const Work& w) {
    threads_.emplace_back([this, &w] {
      while (!stop_.load()) Call("add", {w.vector, w.vector});
    });
    ObjectPtr small = Call("arange", {I(20000)});
    threads_.emplace_back([this, small] {
      while (!stop_.load()) Call("to_list", {small});
    });
  }
  ~BusyHost() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The processors the test started with.
const cpu_set_t& AllCpus() {
  static cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return set;
  }();
  return all;
}

// Moves every thread of the process onto `set`.
void PinThreads(const cpu_set_t& set) {
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') sched_setaffinity(atoi(e->d_name), sizeof(set), &set);
    }
    closedir(d);
  }
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Forks a child that runs fn in a process group of its own, so that a hung
// child is killed together with any child of its own.
template <class Fn>
pid_t Spawn(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    _exit(fn());
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// The child's exit status, or -1 when it had to be killed (hung) or died of
// a signal.
int Wait(pid_t pid) {
  double until = Now() + kTimeoutSeconds;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
}

std::string ForkWhileBusy(const Work& w, int children, int grandchildren);

// Status 0 when the child's answers are the parent's, 1 when they differ,
// 2 when a grandchild failed.
int ChildComputes(const Work& w, int grandchildren) {
  PinThreads(AllCpus());
  if (SumOfDouble(w) != w.sum || Inverse(w) != w.inverse) return 1;
  if (grandchildren == 0) return 0;
  // The child is a busy host in its turn.
  return ForkWhileBusy(w, grandchildren, 0).empty() ? 0 : 2;
}

// Forks `children` times while the busy threads run, each child forking
// `grandchildren` times the same way. Returns the failures as text.
//
// All threads share one processor meanwhile: the pool's workers then take a
// split call's chunks one after another rather than all at once, so that a
// fork often finds chunks not yet taken (the hard case for the child). The
// children get every processor back.
std::string ForkWhileBusy(const Work& w, int children, int grandchildren) {
  std::string failures;
  BusyHost busy(w);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &AllCpus())) {
      CPU_SET(c, &one);
      break;
    }
  }
  PinThreads(one);
  for (int i = 0; i < children; i++) {
    // Let the busy threads get back into their calls between forks.
    usleep(500);
    pid_t pid = Spawn([&] { return ChildComputes(w, grandchildren); });
    if (pid < 0) {
      failures += "fork failed: " + std::string(strerror(errno)) + "\n";
      break;
    }
    int status = Wait(pid);
    if (status != 0) {
      const char* what = status < 0    ? " hung or was killed"
                         : status == 1 ? " computed wrong results"
                                       : " had a failed child";
      failures += "child " + std::to_string(i) + what + "\n";
      if (status < 0) break;  // one hang is enough; each costs the timeout
    }
  }
  PinThreads(AllCpus());
  return failures;
}

TEST(Fork, ChildOfBusyHostComputesAndEnds) {
  AllCpus();
  ASSERT_NE(Table(), nullptr) << dlerror();
  Work w = MakeWork();
  ASSERT_EQ(w.sum, static_cast<double>(kLength) * (kLength - 1));
  ASSERT_EQ(w.inverse.size(), static_cast<size_t>(kOrder * kOrder));
  EXPECT_EQ(ForkWhileBusy(w, 40, 0), "");
}

TEST(Fork, GrandchildOfBusyChildComputesAndEnds) {
  AllCpus();
  ASSERT_NE(Table(), nullptr) << dlerror();
  Work w = MakeWork();
  ASSERT_EQ(w.inverse.size(), static_cast<size_t>(kOrder * kOrder));
  EXPECT_EQ(ForkWhileBusy(w, 8, 4), "");
}

}  // namespace
