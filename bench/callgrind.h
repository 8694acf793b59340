// Shared by the benchmarks that count instructions: running a command for its output, and the
// inclusive cost of functions in a callgrind profile.
#ifndef KARVON_BENCH_CALLGRIND_H
#define KARVON_BENCH_CALLGRIND_H

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

inline std::string read_command(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  pclose(pipe);
  return out;
}

// Inclusive instructions of each of `functions` in the callgrind profile `out_file` (0 for one
// that is missing), summed over every object that has it.
inline std::map<std::string, double> inclusive_costs(const std::string &out_file,
                                                     const std::vector<std::string> &functions) {
  std::map<std::string, double> costs;
  std::string annotated =
      read_command("callgrind_annotate --inclusive=yes --threshold=100 " + out_file);
  // Lines read "  12,345 (12.34%)  file:function [object]".
  size_t start = 0;
  while (start < annotated.size()) {
    size_t end = annotated.find('\n', start);
    if (end == std::string::npos)
      end = annotated.size();
    std::string line = annotated.substr(start, end - start);
    start = end + 1;
    std::string digits;
    size_t i = line.find_first_not_of(' ');
    for (; i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == ',');
         ++i)
      if (line[i] != ',')
        digits += line[i];
    if (digits.empty())
      continue;
    size_t open = line.find(" [");
    size_t colon = line.rfind(':', open);
    if (open == std::string::npos || colon == std::string::npos)
      continue;
    std::string name = line.substr(colon + 1, open - colon - 1);
    for (const std::string &f : functions)
      if (name == f)
        costs[f] += std::atof(digits.c_str());
  }
  return costs;
}

#endif  // KARVON_BENCH_CALLGRIND_H
