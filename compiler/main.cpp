// karvon-stc [-o DIR] [--units N] [--id HEX] [--bare-names] FILE.st...: Structured Text to the
// application units of a PLC library: DIR/plc_app.h, DIR/plc_app.cpp, with --units the POUs in
// DIR/plc_pous_1.cpp to plc_pous_N.cpp (some may hold none), and the variables file
// DIR/plc_app.vars (the program's identity and the rows of the configuration's debug table; only
// its header without a configuration). --id gives the program the identity HEX instead of the one
// computed over its layout; --bare-names names each program instance's rows without the instance
// (SET_WORD, not INSTANCE0.SET_WORD). Both keep the shipped application's variables file as its
// hosts and retain files know it. Nothing is written when there is an error. Exit status 0, 1
// after errors, 2 for a bad command line.
// karvon-stc --seal LIBRARY VARSFILE [FROM]: after the library is linked, ends the variables file
// (its rows taken from FROM when given) with the seal that ties it to that library
// (include/karvon_vars.h), in place of any earlier seal for a library of that file name.
#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "compiler/stc.h"
#include "include/karvon_vars.h"

namespace {

int usage(const std::string &why) {
  if (!why.empty())
    std::cerr << "karvon-stc: " << why << "\n";
  std::cerr << "usage: karvon-stc [-o DIR] [--units N] [--id HEX] [--bare-names] FILE.st...\n"
               "       karvon-stc --seal LIBRARY VARSFILE [FROM]\n";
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

// The seal lines a variables file ends with, each naming the library file it was made for.
std::vector<std::pair<std::string, std::string>> seal_lines(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text.substr(karvon_vars_seal_start(text.data(), text.size())));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, name, hex;
    if (words >> keyword >> name >> hex && keyword == "seal")
      lines.emplace_back(name, hex);
  }
  return lines;
}

// Seals VARSFILE to LIBRARY, taking its rows from FROM when given (the file the compiler
// wrote): a seal line for this library's file name replaces an earlier one for it, and the
// seals of the same rows for other libraries stay, so that a program built for both targets
// into one directory keeps one variables file for its .so and its .dll. Seals of other rows
// go: their libraries no longer belong to this file.
int seal(const std::string &library, const std::string &vars_path, const std::string &from) {
  std::string lib, vars, fresh;
  if (!read_file(library, lib)) {
    std::cerr << "karvon-stc: cannot read the library '" << library << "'\n";
    return 2;
  }
  bool have_vars = read_file(vars_path, vars);
  if (from.empty() ? !have_vars : !read_file(from, fresh)) {
    std::cerr << "karvon-stc: cannot read the variables file '" << (from.empty() ? vars_path : from)
              << "'\n";
    return 2;
  }
  std::string body = vars.substr(0, karvon_vars_seal_start(vars.data(), vars.size()));
  std::vector<std::pair<std::string, std::string>> kept = seal_lines(vars);
  if (!from.empty()) {
    fresh.resize(karvon_vars_seal_start(fresh.data(), fresh.size()));
    if (fresh != body)
      kept.clear();
    body = fresh;
  }
  if (!body.empty() && body.back() != '\n')
    body += '\n';
  std::string name = std::filesystem::path(library).filename().string();
  char hex[17];
  karvon_hex64(karvon_fnv1a64(karvon_fnv1a64(KARVON_FNV_OFFSET, lib.data(), lib.size()),
                              body.data(), body.size()),
               hex);
  std::string text = body;
  for (const auto &[other, digest] : kept)
    if (other != name)
      text += "seal " + other + " " + digest + "\n";
  text += "seal " + name + " " + hex + "\n";
  if (!write_file(vars_path, text)) {
    std::cerr << "karvon-stc: cannot write '" << vars_path << "'\n";
    return 1;
  }
  return 0;
}

// An identity as the variables file holds it: 32 upper-case hexadecimal digits.
bool valid_id(const std::string &id) {
  if (id.size() != 32)
    return false;
  for (char c : id)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F'))
      return false;
  return true;
}

// The variables file with --id and --bare-names applied. False, with the reason, when the
// program cannot take them: no configuration (so no identity), or two rows of one name.
// Whether any variable of the program is located: the process image names its points by the
// rows' full paths, which --bare-names would rename in the variables file alone.
bool has_located(const stc::Program &program) {
  auto located = [](const std::vector<stc::Var *> &vars) {
    for (const stc::Var *v : vars)
      if (v->at.area)
        return true;
    return false;
  };
  for (const stc::Pou *p : program.pous)
    if (located(p->vars))
      return true;
  for (const auto &c : program.configs) {
    if (located(c->globals))
      return true;
    for (const stc::Resource &r : c->resources)
      if (located(r.globals))
        return true;
  }
  return false;
}

bool apply_vars_options(const stc::Program &program, const std::string &id, bool bare,
                        std::string &vars, std::string &why) {
  if (bare && has_located(program)) {
    why = "--bare-names: the located variables keep their paths, the process image names them so";
    return false;
  }
  std::vector<std::string> instances;
  for (const auto &c : program.configs)
    for (const stc::Resource &r : c->resources)
      for (const stc::Instance &in : r.instances)
        instances.push_back(in.name + ".");
  std::string out;
  std::set<std::string> names;
  bool replaced = false;
  std::istringstream lines(vars);
  for (std::string line; std::getline(lines, line);) {
    if (!id.empty() && line.rfind("id ", 0) == 0) {
      line = "id " + id;
      replaced = true;
    } else if (bare && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      size_t at = line.find(' ') + 1;  // "row path code type [inner]"
      for (const std::string &prefix : instances)
        if (line.compare(at, prefix.size(), prefix) == 0) {
          line.erase(at, prefix.size());
          break;
        }
      std::string name = line.substr(at, line.find(' ', at) - at);
      std::string key = name;
      for (char &c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!names.insert(key).second) {
        why = "--bare-names: two variables would be named " + name;
        return false;
      }
    }
    out += line + "\n";
  }
  if (!id.empty() && !replaced) {
    why = "--id: a program without a configuration has no identity";
    return false;
  }
  vars = out;
  return true;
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
    if (argc != 4 && argc != 5)
      return usage("--seal takes a library, its variables file and where its rows come from");
    return seal(argv[2], argv[3], argc == 5 ? argv[4] : "");
  }
  std::string out_dir = ".", id;
  bool bare_names = false;
  int units = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o") {
      if (++i >= argc)
        return usage("-o needs a directory");
      out_dir = argv[i];
    } else if (a == "--id") {
      if (++i >= argc || !valid_id(argv[i]))
        return usage("--id needs an identity of 32 upper-case hexadecimal digits");
      id = argv[i];
    } else if (a == "--bare-names") {
      bare_names = true;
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
  stc::Output &out = run->output;
  std::string why;
  if (!apply_vars_options(run->program, id, bare_names, out.vars, why)) {
    std::cerr << "karvon-stc: " << why << "\n";
    return 1;
  }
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
