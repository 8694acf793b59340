// karvon-stc [-o DIR] [--units N] FILE.st...: Structured Text to the application units of a
// PLC library: DIR/plc_app.h, DIR/plc_app.cpp, with --units the POUs in DIR/plc_pous_1.cpp to
// plc_pous_N.cpp (some may hold none), and the variables file DIR/plc_app.vars (the program's
// identity and the rows of the configuration's debug table; only its header without a
// configuration).
// Nothing is written when there is an error. Exit status 0, 1 after errors, 2 for a bad command
// line.
// karvon-stc --seal LIBRARY VARSFILE: after the library is linked, ends the variables file with
// the seal that ties it to that library (include/karvon_vars.h), in place of any earlier one.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "compiler/stc.h"
#include "include/karvon_vars.h"

namespace {

int usage(const std::string &why) {
  if (!why.empty())
    std::cerr << "karvon-stc: " << why << "\n";
  std::cerr << "usage: karvon-stc [-o DIR] [--units N] FILE.st...\n"
               "       karvon-stc --seal LIBRARY VARSFILE\n";
  return 2;
}

bool read_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Written beside and renamed into place, so that a failed write leaves no half file.
bool write_file(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
      return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int seal(const std::string &library, const std::string &vars_path) {
  std::string lib, vars;
  if (!read_file(library, lib)) {
    std::cerr << "karvon-stc: cannot read the library '" << library << "'\n";
    return 2;
  }
  if (!read_file(vars_path, vars)) {
    std::cerr << "karvon-stc: cannot read the variables file '" << vars_path << "'\n";
    return 2;
  }
  vars.resize(karvon_vars_seal_start(vars.data(), vars.size()));
  if (!vars.empty() && vars.back() != '\n')
    vars += '\n';
  char hex[17];
  karvon_hex64(karvon_fnv1a64(karvon_fnv1a64(KARVON_FNV_OFFSET, lib.data(), lib.size()),
                              vars.data(), vars.size()),
               hex);
  if (!write_file(vars_path, vars + "seal " + hex + "\n")) {
    std::cerr << "karvon-stc: cannot write '" << vars_path << "'\n";
    return 1;
  }
  return 0;
}

// The passes recurse over the tree, whose depth is the nesting (bounded by the parser) plus the
// length of a flat chain of operators (a sum of 50,000 terms is 50,000 deep). They run on a
// thread whose stack holds that; the memory is only reserved until it is touched.
constexpr size_t kStackBytes = size_t{1} << 30;
constexpr int kMaxUnits = 256;

struct Job {
  int (*run)(int, char **);
  int argc;
  char **argv;
  int status;
};

int run_with_stack(int (*run)(int, char **), int argc, char **argv) {
  Job job{run, argc, argv, 1};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void *j) -> void * {
                       Job *job = static_cast<Job *>(j);
                       job->status = job->run(job->argc, job->argv);
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started)
    return run(argc, argv);  // a smaller machine: the deepest input may not fit
  pthread_join(thread, nullptr);
  return job.status;
}

int compile_main(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) { return run_with_stack(compile_main, argc, argv); }

namespace {

int compile_main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--seal") == 0) {
    if (argc != 4)
      return usage("--seal takes a library and its variables file");
    return seal(argv[2], argv[3]);
  }
  std::string out_dir = ".";
  int units = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o") {
      if (++i >= argc)
        return usage("-o needs a directory");
      out_dir = argv[i];
    } else if (a == "--units") {
      char *end = nullptr;
      long n = ++i < argc ? std::strtol(argv[i], &end, 10) : -1;
      if (i >= argc || *end != 0 || n < 1 || n > kMaxUnits)
        return usage("--units takes a number from 1 to " + std::to_string(kMaxUnits));
      units = static_cast<int>(n);
    } else if (a == "-h" || a == "--help") {
      usage("");
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option '" + a + "'");
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty())
    return usage("no input files");

  std::vector<stc::SourceFile> sources;
  for (const std::string &path : inputs) {
    std::string text;
    if (!read_file(path, text)) {
      std::cerr << "karvon-stc: cannot read '" << path << "'\n";
      return 2;
    }
    sources.push_back({path, text});
  }
  // Large: it holds the tree.
  auto run = std::make_unique<stc::Compilation>();
  stc::compile(sources, units, *run);
  for (const stc::Diagnostic &d : run->diag.list)
    std::cerr << run->diag.render(d);
  if (!run->ok) {
    int n = run->diag.errors;
    std::cerr << n << " error" << (n == 1 ? "" : "s") << "\n";
    return 1;
  }
  const stc::Output &out = run->output;
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  std::filesystem::path dir(out_dir);
  bool ok =
      write_file(dir / "plc_app.h", out.header) && write_file(dir / "plc_app.cpp", out.source);
  for (size_t u = 0; ok && u < out.units.size(); u++)
    ok = write_file(dir / ("plc_pous_" + std::to_string(u + 1) + ".cpp"), out.units[u]);
  if (ok)
    ok = write_file(dir / "plc_app.vars", out.vars);
  if (!ok) {
    std::cerr << "karvon-stc: cannot write into '" << out_dir << "'\n";
    return 1;
  }
  return 0;
}

}  // namespace
