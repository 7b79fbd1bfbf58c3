// Every native function with almost no memory left: in a child process per
// case, the address space is capped (RLIMIT_AS) and filled with reserved
// mappings until only `margin` bytes remain, then the entry is called with
// typical arguments (large enough to split over the processors), either
// cold or after one warm-up call made before the cap. Each call must come
// back with a value (the result or an error value) and the child must exit
// normally: no abort, no signal, no hang.
//
// Usage: memlimit_check [-v]. Exit status 0 when every case holds.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"

namespace {

using object::ObjectPtr;
using veduveze::Init;
using veduveze::Shape;

constexpr int kTimeoutSeconds = 5;
constexpr int kParallelChildren = 8;
const size_t kMargins[] = {0, size_t{64} << 10, size_t{512} << 10, size_t{2} << 20, size_t{8} << 20};

ObjectPtr I(int64_t v) { return object::NewInt(v); }
ObjectPtr F(double v) { return std::make_shared<object::Float>(v); }
ObjectPtr L(std::vector<ObjectPtr> e) { return std::make_shared<object::List>(std::move(e)); }

// A 1-D array of n values in [0.5, 1.5), or an r x c matrix whose diagonal
// dominates (so inv, det and solve have a well-conditioned input).
ObjectPtr Vec(int64_t n, int seed) {
  auto a = veduveze::newArray(Shape(n), Init::kUninit);
  for (int64_t i = 0; i < n; i++) a.arr->ptr()[i] = 0.5 + static_cast<double>((i * 7919 + seed) % 1000) / 1000;
  return veduveze::wrap(a.arr);
}
ObjectPtr Mat(int64_t r, int64_t c) {
  auto a = veduveze::newArray(Shape(r, c), Init::kUninit);
  for (int64_t i = 0; i < r * c; i++) a.arr->ptr()[i] = static_cast<double>((i * 31) % 17) / 170;
  for (int64_t i = 0; i < r && i < c; i++) a.arr->ptr()[i * c + i] += 4;
  return veduveze::wrap(a.arr);
}

// Typical arguments for each of the 63 entries: vectors of 20000 elements
// and 150 x 150 matrices, both past the grain at which work is split.
std::map<std::string, std::function<std::vector<ObjectPtr>()>> argumentsByEntry() {
  const int64_t n = 20000, k = 150;
  auto v = [=] { return Vec(n, 1); };
  auto w = [=] { return Vec(n, 2); };
  auto m = [=] { return Mat(k, k); };
  std::map<std::string, std::function<std::vector<ObjectPtr>()>> a;
  a["array"] = [=] {
    std::vector<ObjectPtr> rows;
    for (int64_t r = 0; r < k; r++) {
      std::vector<ObjectPtr> row;
      for (int64_t c = 0; c < k; c++) row.push_back(F(static_cast<double>(r * k + c) / 3));
      rows.push_back(L(std::move(row)));
    }
    return std::vector<ObjectPtr>{L(std::move(rows))};
  };
  a["zeros"] = [=] { return std::vector<ObjectPtr>{I(n)}; };
  a["ones"] = [=] { return std::vector<ObjectPtr>{L({I(k), I(k)})}; };
  a["full"] = [=] { return std::vector<ObjectPtr>{I(n), F(2.5)}; };
  a["eye"] = [=] { return std::vector<ObjectPtr>{I(k)}; };
  a["arange"] = [=] { return std::vector<ObjectPtr>{I(0), I(n), F(0.5)}; };
  a["linspace"] = [=] { return std::vector<ObjectPtr>{I(0), I(1), I(n)}; };
  for (const char* q : {"shape", "ndim", "size", "str", "transpose", "inv", "det", "trace", "diag"}) {
    a[q] = [=] { return std::vector<ObjectPtr>{m()}; };
  }
  a["to_list"] = [=] { return std::vector<ObjectPtr>{v()}; };
  a["reshape"] = [=] { return std::vector<ObjectPtr>{v(), L({I(200), I(100)})}; };
  for (const char* q : {"add", "sub", "mul", "div", "pow", "hypot", "concat"}) {
    a[q] = [=] { return std::vector<ObjectPtr>{v(), w()}; };
  }
  a["sub"] = [=] { return std::vector<ObjectPtr>{Mat(k, k), Vec(k, 3)}; };  // a row broadcast
  a["mul"] = [=] { return std::vector<ObjectPtr>{Mat(200, 200), Mat(200, 1)}; };  // a column broadcast
  a["div"] = [=] { return std::vector<ObjectPtr>{v(), F(3)}; };
  a["fma"] = [=] { return std::vector<ObjectPtr>{v(), w(), v()}; };
  a["axpy"] = [=] { return std::vector<ObjectPtr>{F(2), v(), w()}; };
  for (const char* q : {"neg", "exp", "log", "sqrt", "sin", "cos", "abs", "sum", "min", "var", "std", "norm",
                        "argmin", "argmax", "cumsum"}) {
    a[q] = [=] { return std::vector<ObjectPtr>{v()}; };
  }
  a["prod"] = [=] { return std::vector<ObjectPtr>{m(), I(0)}; };
  a["mean"] = [=] { return std::vector<ObjectPtr>{m(), I(1)}; };
  a["max"] = [=] { return std::vector<ObjectPtr>{m()}; };
  a["matmul"] = [=] { return std::vector<ObjectPtr>{m(), m()}; };
  a["dot"] = [=] { return std::vector<ObjectPtr>{m(), m()}; };
  a["solve"] = [=] { return std::vector<ObjectPtr>{m(), Vec(k, 4)}; };
  a["get"] = [=] { return std::vector<ObjectPtr>{m(), I(3), I(4)}; };
  a["set"] = [=] { return std::vector<ObjectPtr>{m(), I(3), I(4), F(1)}; };
  a["clip"] = [=] { return std::vector<ObjectPtr>{v(), F(0.7), F(1.2)}; };
  a["outer"] = [=] { return std::vector<ObjectPtr>{Vec(k, 5), Vec(k, 6)}; };
  for (const char* q : {"add_into", "sub_into", "mul_into", "div_into"}) {
    a[q] = [=] { return std::vector<ObjectPtr>{Vec(n, 0), v(), w()}; };
  }
  for (const char* q : {"sqrt_into", "exp_into", "log_into", "sin_into", "cos_into", "abs_into", "neg_into"}) {
    a[q] = [=] { return std::vector<ObjectPtr>{Vec(n, 0), v()}; };
  }
  return a;
}

// Caps the address space a little above what is mapped now and fills it
// with inaccessible reservations until only `margin` bytes are left.
bool leaveOnly(size_t margin) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  unsigned long pages = 0;
  int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return false;
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = pages * page + (size_t{512} << 20);
  if (setrlimit(RLIMIT_AS, &lim) != 0) return false;
  struct Block {
    char* p;
    size_t len;
  };
  std::vector<Block> blocks;
  blocks.reserve(256);
  for (size_t len = size_t{1} << 30; len >= page; len /= 2) {
    for (;;) {
      void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) break;
      blocks.push_back({static_cast<char*>(p), len});
    }
  }
  // Hand back `margin` bytes (whole pages), smallest blocks first.
  size_t left = (margin + page - 1) / page * page;
  for (const Block& b : blocks) {
    if (left == 0) break;
    size_t give = b.len < left ? b.len : left;
    munmap(b.p, give);
    left -= give;
  }
  return true;
}

struct Case {
  std::string entry;
  size_t margin;
  bool warm;
  // When set, the result must satisfy it (not just be a value).
  std::function<bool(const ObjectPtr&)> check;
  std::function<std::vector<ObjectPtr>()> args;
};

[[noreturn]] void runChild(const object::NativeTable& table, const Case& c) {
  alarm(kTimeoutSeconds);
  const object::NativeFunc& fn = table.entries.at(c.entry);
  std::vector<ObjectPtr> args = c.args();
  if (c.warm && fn(args) == nullptr) _exit(3);
  if (!leaveOnly(c.margin)) _exit(4);
  ObjectPtr r = fn(args);
  if (r == nullptr) _exit(3);
  if (c.check && !c.check(r)) _exit(5);
  _exit(0);
}

std::string describe(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return "ok";
      case 3:
        return "returned no value";
      case 4:
        return "could not set up the limit";
      case 5:
        return "wrong result";
      default:
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGALRM) return "no answer within " + std::to_string(kTimeoutSeconds) + " s";
    return std::string("signal ") + strsignal(sig);
  }
  return "unknown end";
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
  auto table = OrvekModule();
  if (table == nullptr) return 2;
  auto byEntry = argumentsByEntry();
  std::vector<Case> cases;
  for (const auto& [name, fn] : table->entries) {
    auto it = byEntry.find(name);
    if (it == byEntry.end()) {
      std::fprintf(stderr, "memlimit_check: no arguments for entry \"%s\"\n", name.c_str());
      return 2;
    }
    for (size_t margin : kMargins) {
      for (bool warm : {false, true}) cases.push_back({name, margin, warm, nullptr, it->second});
    }
  }
  // A range whose result fits in what is left, though a growing buffer of
  // it plus a copy would not.
  for (bool warm : {false, true}) {
    cases.push_back({"arange", size_t{112} << 20, warm,
                     [](const ObjectPtr& r) {
                       const veduveze::ndarray* a = veduveze::asArray(r);
                       return a != nullptr && a->size() == 10000000;
                     },
                     [] { return std::vector<ObjectPtr>{I(10000000)}; }});
  }

  std::map<pid_t, size_t> running;
  std::vector<std::string> outcome(cases.size());
  size_t next = 0;
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && running.size() < kParallelChildren) {
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid < 0) {
        std::perror("fork");
        return 2;
      }
      if (pid == 0) runChild(*table, cases[next]);
      running[pid] = next++;
    }
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0) break;
    auto it = running.find(pid);
    if (it == running.end()) continue;
    outcome[it->second] = describe(status);
    running.erase(it);
  }

  int failures = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    bool ok = outcome[i] == "ok";
    if (!ok) failures++;
    if (!ok || verbose) {
      std::printf("%-10s %s margin %zu KiB: %s\n", c.entry.c_str(), c.warm ? "warm" : "cold", c.margin >> 10,
                  outcome[i].c_str());
    }
  }
  std::printf("%zu cases, %d failures\n", cases.size(), failures);
  return failures == 0 ? 0 : 1;
}
