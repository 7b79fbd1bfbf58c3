// orvek-host: loads the array module the way the Orvek interpreter does and
// runs scripts of a tiny language against its table of native functions.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "host/interp.h"
#include "host/lexer.h"
#include "host/loader.h"

namespace {

constexpr char kUsage[] = "usage: orvek-host [--plugin PATH] [SCRIPT | -e CODE]\n";
constexpr char kModulePath[] = "orvek/plugins/veduveze";
constexpr char kStdinName[] = "<stdin>";  // standard input's name in messages

struct Options {
  const char* plugin = nullptr;
  const char* script = nullptr;
  const char* code = nullptr;
  bool help = false;
};

bool ParseArgs(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      opt->help = true;
    } else if (arg == "--plugin") {
      if (i + 1 >= argc || opt->plugin != nullptr) return false;
      opt->plugin = argv[++i];
    } else if (arg == "-e") {
      if (i + 1 >= argc || opt->code != nullptr || opt->script != nullptr) return false;
      opt->code = argv[++i];
    } else if (arg.empty() || arg[0] == '-') {
      return false;
    } else {
      if (opt->script != nullptr || opt->code != nullptr) return false;
      opt->script = argv[i];
    }
  }
  return true;
}

// False with errno set when the file cannot be read (a directory included).
bool ReadFile(const char* path, std::string* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  int saved = errno;
  std::fclose(f);
  errno = saved;
  return ok;
}

void Report(const char* name, const host::Failure& f) {
  std::fflush(stdout);  // what the script printed before comes first
  std::fprintf(stderr, "%s:%" PRId64 ": %s\n", name, f.line, f.message.c_str());
}

// Standard input, one statement at a time (a statement with open brackets
// takes several lines). At a terminal a host error drops only its statement;
// otherwise it ends the run, as in a script.
int RunStdin(host::Interpreter* interp) {
  const bool interactive = isatty(STDIN_FILENO);
  std::string chunk;
  int depth = 0;
  int64_t line = 0;        // lines read so far
  int64_t chunk_line = 1;  // the first line of `chunk`
  char* buf = nullptr;
  size_t cap = 0;
  int status = 0;
  int read_error = 0;
  for (;;) {
    if (interactive) {
      std::fputs(chunk.empty() ? ">> " : ".. ", stdout);
      std::fflush(stdout);
    }
    errno = 0;
    ssize_t n = getline(&buf, &cap, stdin);
    if (std::ferror(stdin)) {
      // A failed read (a directory, an I/O error) is no end of the script.
      // The statement it cut short is not run.
      read_error = errno != 0 ? errno : EIO;
      break;
    }
    if (n < 0 && !std::feof(stdin)) {
      // getline gives up on a line longer than the memory left without
      // marking the stream: ENOMEM, and no error flag. Neither is it the end
      // of the script: the line is reported as out of memory, as one of a
      // script file would be, and at a terminal the rest of it is dropped.
      if (errno != ENOMEM) {
        read_error = errno != 0 ? errno : EIO;
        break;
      }
      host::Failure failure;
      failure.line = line + 1;
      failure.message = "out of memory";
      Report(kStdinName, failure);
      if (!interactive) {
        status = 1;
        break;
      }
      std::free(buf);  // as large as the memory allowed
      buf = nullptr;
      cap = 0;
      int c;
      while ((c = std::getc(stdin)) != EOF && c != '\n') {
      }
      ++line;
      chunk.clear();
      chunk.shrink_to_fit();
      depth = 0;
      chunk_line = line + 1;
      if (c == EOF) break;
      continue;
    }
    bool eof = n < 0;
    if (!eof) {
      ++line;
      bool more = false;
      try {
        chunk.append(buf, n);
        more = host::NeedsMoreLines(std::string_view(buf, n), &depth);
      } catch (const std::bad_alloc&) {
        host::Failure failure;
        failure.line = line;
        failure.message = "out of memory";
        Report(kStdinName, failure);
        if (!interactive) {
          status = 1;
          break;
        }
        chunk.clear();
        chunk.shrink_to_fit();
        depth = 0;
        chunk_line = line + 1;
        continue;
      }
      if (more) continue;
    }
    if (!chunk.empty()) {
      host::Failure failure;
      bool ok = interp->Run(chunk, chunk_line, &failure);
      chunk.clear();
      depth = 0;
      if (!ok) {
        Report(kStdinName, failure);
        if (!interactive) {
          status = 1;
          break;
        }
      }
    }
    chunk_line = line + 1;
    if (eof) break;
  }
  std::free(buf);
  if (interactive) std::fputc('\n', stdout);
  if (read_error != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "orvek-host: cannot read %s: %s\n", kStdinName, std::strerror(read_error));
    return 1;
  }
  return status;
}

int Main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (opt.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A closed standard input is checked before the module is opened: its
  // descriptor would be the next file's, and that file read as the script.
  if (opt.script == nullptr && opt.code == nullptr && fcntl(STDIN_FILENO, F_GETFD) < 0) {
    std::fprintf(stderr, "orvek-host: cannot read %s: %s\n", kStdinName, std::strerror(errno));
    return 1;
  }
  std::string source;
  if (opt.script != nullptr && !ReadFile(opt.script, &source)) {
    std::fprintf(stderr, "orvek-host: cannot read %s: %s\n", opt.script, std::strerror(errno));
    return 1;
  }

  std::string file, error;
  const std::string module = opt.plugin != nullptr ? opt.plugin : kModulePath;
  if (opt.plugin != nullptr) {
    file = opt.plugin;
  } else if (!host::ModuleFile(kModulePath, &file, &error)) {
    std::fprintf(stderr, "orvek-host: cannot load module \"%s\": %s\n", module.c_str(), error.c_str());
    return 1;
  }
  std::shared_ptr<object::NativeTable> table = host::LoadModule(file, &error);
  if (!table) {
    std::fprintf(stderr, "orvek-host: cannot load module \"%s\": %s\n", module.c_str(), error.c_str());
    return 1;
  }

  host::Interpreter interp(std::move(table), stdout);
  int status = 0;
  if (opt.script != nullptr || opt.code != nullptr) {
    const char* name = opt.script != nullptr ? opt.script : "-e";
    std::string_view src = opt.script != nullptr ? std::string_view(source) : opt.code;
    host::Failure failure;
    if (!interp.Run(src, 1, &failure)) {
      Report(name, failure);
      status = 1;
    }
  } else {
    status = RunStdin(&interp);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "orvek-host: cannot write output\n");
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {  // outside any statement: reading the script, loading
    std::fflush(stdout);
    std::fputs("orvek-host: out of memory\n", stderr);
    return 1;
  } catch (const std::exception& ex) {
    std::fflush(stdout);
    std::fprintf(stderr, "orvek-host: %s\n", ex.what());
    return 1;
  }
}
