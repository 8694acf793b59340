// One compilation: the standard blocks, then the sources, parsed, checked and generated; the
// diagnostics are the compilation's, for its caller to show.
#include "compiler/stc.h"

namespace stc {

extern const char *const kPrelude;
extern const char *const kBuiltinBlocks[][2];

void compile(const std::vector<SourceFile> &sources, int units, Compilation &c) {
  c.diag.files.push_back({"<standard>", kPrelude});
  for (const SourceFile &f : sources)
    c.diag.files.push_back(f);
  try {
    parse_file(0, c.diag, c.arena, c.program);
    for (Pou *p : c.program.pous) {
      p->standard = true;
      for (int k = 0; kBuiltinBlocks[k][0]; k++)
        if (p->name == kBuiltinBlocks[k][0]) {
          p->builtin = true;
          p->cstruct = kBuiltinBlocks[k][1];
        }
    }
    for (size_t f = 1; f < c.diag.files.size(); f++)
      parse_file(static_cast<int>(f), c.diag, c.arena, c.program);
    if (c.diag.errors == 0)
      check_program(c.program, c.diag, c.arena);
  } catch (TooManyErrors &) {
  }
  c.ok = c.diag.errors == 0;
  if (c.ok)
    c.output = generate(c.program, c.diag.files, units);
}

}  // namespace stc
