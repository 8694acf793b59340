// The generator: the checked tree as C++ in the shape of the library's own blocks. Every
// variable is a cell, every store goes through IEC_STORE (skipped while the target is forced),
// every POU has an init function that follows the init rule and a body function.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <numeric>
#include <sstream>

#include "compiler/stc.h"
#include "include/karvon.h"
#include "include/karvon_vars.h"

namespace stc {

namespace {

// Literals are written without the <cstdint> macros (INT64_C, ...): a POU may be named like one,
// and its name is then #undef'd in the generated header.
std::string num(int64_t v) {
  if (v == INT64_MIN)
    return "(int64_t{-9223372036854775807} - 1)";
  return "int64_t{" + std::to_string(v) + "}";
}

std::string c_string(const std::string &s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      r += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      r += buf;
    }
  }
  return r + "\"";
}

std::string real_text(double v, bool single) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos)
    s += ".0";
  if (s == "inf" || s == "-inf" || s == "nan")
    s = std::string(s[0] == '-' ? "-" : "") + "std::numeric_limits<double>::infinity()";
  return single ? "static_cast<float>(" + s + ")" : s;
}

// Legal ST says what a C++ compiler warns about: a variable compared with itself, an unsigned
// one compared with 0, a variable stored into itself. None of it is a fault in the program, and
// its author cannot act on a warning about generated code, so each unit turns these off.
const char *const kQuiet =
    "#pragma GCC diagnostic ignored \"-Wtype-limits\"\n"
    "#pragma GCC diagnostic ignored \"-Wtautological-compare\"\n"
    "#ifdef __clang__\n"
    "#pragma clang diagnostic ignored \"-Wself-assign\"\n"
    "#pragma clang diagnostic ignored \"-Wself-assign-field\"\n"
    "#pragma clang diagnostic ignored \"-Wparentheses-equality\"\n"
    "#endif\n\n";

// Lines of more than kColumns are broken at a space or after a '(' (never inside a literal or
// a comment, never a directive), the rest indented four more.
constexpr size_t kColumns = 100;

std::string wrap_line(const std::string &l) {
  size_t indent = l.find_first_not_of(' ');
  if (l.size() <= kColumns || indent == std::string::npos || l[indent] == '#')
    return l;
  std::string cont(indent + 4, ' ');
  std::string out;
  size_t start = 0, last = 0;  // the current line's start, its last place to break
  bool text = false;           // inside a "..." or '...'
  bool opened = false;         // the last place to break is just after a '('
  char quote = 0;
  for (size_t i = 0; i < l.size(); i++) {
    char c = l[i];
    if (text) {
      if (c == '\\')
        i++;
      else if (c == quote)
        text = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      text = true;
      quote = c;
      continue;
    }
    if (c == '/' && i + 1 < l.size() && l[i + 1] == '/')
      break;  // a comment runs to the end
    if (c == ' ' && i > indent)
      last = i, opened = false;
    else if (c == '(' && i + 1 < l.size() && l[i + 1] != ')')
      last = i + 1, opened = true;
    size_t width = (out.empty() ? 0 : cont.size()) + i - start;
    if (width >= kColumns && last > start) {
      out += (out.empty() ? "" : cont) + l.substr(start, last - start) + "\n";
      start = opened ? last : last + 1;  // a space is dropped, a '(' stays on its line
      last = start;
    }
  }
  return out + (out.empty() ? "" : cont) + l.substr(start);
}

std::string wrap_lines(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    out += wrap_line(text.substr(at, end - at));
    if (end < text.size())
      out += '\n';
    at = end + 1;
  }
  return out;
}

class Generator {
 public:
  Generator(const Program &p, const std::vector<SourceFile> &files) : prog_(p), files_(files) {}

  Output run(int units) {
    Output out;
    header(out.header);
    source(out, units);
    out.vars =
        "# Variables of the PLC application: the program's identity (id), the enumerations'\n"
        "# names (enum NAME A B ...), then one variable a line: row name type-code type [inner].\n"
        "# Written by karvon-stc; the build seals it to the library.\n";
    if (!located_rows_.empty())
      out.vars += "# A located variable's line ends with its address: at %QX0.0.\n";
    if (!prog_.configs.empty())
      out.vars += "id " + program_id() + "\n";
    out.vars += vars_;
    return out;
  }

 private:
  const Program &prog_;
  const std::vector<SourceFile> &files_;
  const Pou *pou_ = nullptr;
  std::string vars_;
  // What the program's identity is computed over, a line per fact: the rows as the debugger and
  // the retain file see them and the tasks as they run the instances. Nothing of the bodies, so
  // a rebuild after a change of the logic alone keeps the identity, and the retain file.
  std::string layout_;

  // 128 bits of the layout as 32 upper-case hex digits: two FNV-1a passes from different
  // starting points.
  std::string program_id() const {
    char a[17], b[17];
    karvon_hex64(karvon_fnv1a64(KARVON_FNV_OFFSET, layout_.data(), layout_.size()), a);
    karvon_hex64(karvon_fnv1a64(kSecondOffset, layout_.data(), layout_.size()), b);
    return std::string(a) + b;
  }
  static constexpr uint64_t kSecondOffset = 0x6C62272E07BB0142ull;
  std::ostringstream o_;
  int indent_ = 1;
  int temp_ = 0;
  // Something reads the cycle's time (a timer): config_run__ samples the clock only then, so a
  // program without one pays nothing for it.
  bool reads_cycle_time_ = false;

  // ---- names and cells ----
  // Every name of the program is written with this prefix, so that none can meet a name of C,
  // C++ or a platform's headers: theirs are lower case or upper case, never both. The exported
  // names (programs and blocks, their init and body functions, instances, globals, tasks)
  // follow the shipped application's rules instead.
  static std::string id(const std::string &n) { return "st_" + n; }
  // A variable of a block's record: the library's own blocks keep their C records' names.
  static std::string field(const Pou *owner, const std::string &n) {
    return owner->builtin ? n : id(n);
  }
  static std::string member_of(const Type *base, const std::string &n) {
    return base->kind == TK::Block ? field(base->pou, n) : id(n);
  }
  // The records of programs and blocks are named as the POUs (functions' as st_NAME), in the
  // namespace plc, apart from the platform's types (a block POINT is no Windows POINT). The
  // library's own blocks are its C records; the shipped program's record stays global while the
  // public header declares it there.
  static bool global_record(const Pou *p) {
    return p->builtin || (p->kind == PouKind::Program && p->name == "STEP1");
  }
  static std::string record_local(const Pou *p) {
    if (p->builtin)
      return p->cstruct;
    return p->kind == PouKind::Function ? id(p->name) : p->name;
  }
  static std::string record_name(const Pou *p) {
    return global_record(p) ? record_local(p) : "plc::" + record_local(p);
  }

  std::string cell_type(const Type *t) {
    switch (t->kind) {
      case TK::Struct: return "plc::" + id(t->name);
      case TK::Block: return record_name(t->pou);
      case TK::Ref: return "ValueCell<" + declaration(t->element, "*") + ">";
      default: return std::string("ValueCell<") + ctype_of(t) + ">";
    }
  }

  // The C++ declaration of `name` as cells of type t: an array's dimensions follow the name,
  // a pointer's '*' (name "*p", or "*" alone for the type) is parenthesised before them.
  std::string declaration(const Type *t, const std::string &name) {
    std::string dims;
    for (; t->kind == TK::Array; t = t->element)
      dims += "[" + std::to_string(t->high - t->low + 1) + "]";
    if (dims.empty())
      return cell_type(t) + " " + name;
    return cell_type(t) + " " + (name[0] == '*' ? "(" + name + ")" : name) + dims;
  }

  void field_decl(std::string &h, const Var *v) {
    if (v->section == Section::External)
      return;
    if (v->section == Section::InOut) {
      h += "  " + declaration(v->type, "*" + id(v->name)) + ";\n";
      return;
    }
    h += "  " + declaration(v->type, id(v->name)) + ";\n";
  }

  bool emitted(const Pou *p) const { return !p->builtin && (!p->standard || p->used); }

  static const Type *innermost(const Type *t) {
    while (t->kind == TK::Array)
      t = t->element;
    return t;
  }
  // Whether a record points to one declared after it: a reference (to a structure or an
  // instance) or an in-out instance.
  bool needs_forward_declarations() const {
    std::function<bool(const Type *)> refers = [&](const Type *t) {
      t = innermost(t);
      if (t->kind == TK::Ref)
        return true;
      if (t->kind == TK::Struct)
        for (const Field &f : t->fields)
          if (refers(f.type))
            return true;
      return false;
    };
    for (const Type *t : prog_.type_order)
      if (refers(t))
        return true;
    for (const Pou *p : prog_.pous)
      for (const Var *v : p->vars)
        if (emitted(p) && (refers(v->type) ||
                           (v->section == Section::InOut && innermost(v->type)->kind == TK::Block)))
          return true;
    for (const auto &c : prog_.configs) {
      for (const Var *g : c->globals)
        if (refers(g->type))
          return true;
      for (const Resource &r : c->resources)
        for (const Var *g : r.globals)
          if (refers(g->type))
            return true;
    }
    return false;
  }

  // An enumeration's values are named in a struct of the enumeration's name.
  static std::string enumerator(const Type *t, uint64_t index) {
    return "plc::" + id(t->name) + "::" + id(t->enumerators[index]);
  }

  // ---- header ----
  void header(std::string &h) {
    h += "// Generated by karvon-stc from Structured Text: the instance records of the program.\n";
    h += "#pragma once\n\n#include \"blocks/pous.h\"\n#include "
         "\"compiler/iec_std.h\"\n#include \"karvon_app.h\"\n\n";
    // The names exported as the program gives them: a system header may define one as a
    // macro, which nothing after this point needs.
    for (const std::string &n : bare_names())
      h += "#undef " + n + "\n";
    // The program's structure types live in a namespace of their own, apart from what the
    // system headers declare (POINT, RECT, ...). POU records stay global: the public header
    // names them.
    h += "\nnamespace plc {\n\n";
    for (const Type *t : prog_.type_order) {
      if (t->kind != TK::Enum)
        continue;
      h += "struct " + id(t->name) + " {\n  enum : int32_t {";
      for (size_t i = 0; i < t->enumerators.size(); i++)
        h += (i ? ", " : " ") + id(t->enumerators[i]);
      h += " };\n};\n\n";
    }
    // What a reference may point to is declared first, structures before those that hold them.
    if (needs_forward_declarations()) {
      for (const Type *t : prog_.type_order)
        if (t->kind == TK::Struct)
          h += "struct " + id(t->name) + ";\n";
      for (const Pou *p : prog_.pous)
        if (emitted(p) && !global_record(p))
          h += "struct " + record_local(p) + ";\n";
      h += "\n";
    }
    std::vector<const Type *> structs;
    std::function<void(const Type *)> define = [&](const Type *t) {
      t = innermost(t);
      if (t->kind != TK::Struct || std::find(structs.begin(), structs.end(), t) != structs.end())
        return;
      structs.push_back(t);  // marked before its fields: the checker refuses a cycle
      for (const Field &f : t->fields)
        define(f.type);
      h += "struct " + id(t->name) + " {\n";
      for (const Field &f : t->fields)
        h += "  " + declaration(f.type, id(f.name)) + ";\n";
      h += "};\n\n";
    };
    for (const Type *t : prog_.type_order)
      define(t);
    h += "}  // namespace plc\n\n";
    // Blocks before their users: the prelude's come first and a block can only hold blocks
    // declared... anywhere, so order by dependency.
    std::vector<const Pou *> order;
    std::function<void(const Pou *)> visit = [&](const Pou *p) {
      if (std::find(order.begin(), order.end(), p) != order.end())
        return;
      for (const Var *v : p->vars)
        if (innermost(v->type)->kind == TK::Block && v->section != Section::InOut)
          visit(innermost(v->type)->pou);
      order.push_back(p);
    };
    for (const Pou *p : prog_.pous)
      visit(p);
    // A program holds no other record, so a global one comes after the namespace.
    for (bool global : {false, true}) {
      if (!global)
        h += "namespace plc {\n\n";
      for (const Pou *p : order) {
        if (!emitted(p) || global_record(p) != global)
          continue;
        h += "struct " + record_local(p) + " {\n";
        for (const Var *v : p->vars)
          field_decl(h, v);
        if (p->vars.empty() || std::all_of(p->vars.begin(), p->vars.end(), [](const Var *v) {
              return v->section == Section::External;
            }))
          h += "  uint8_t unused_;\n";
        h += "};\n\n";
      }
      if (!global)
        h += "}  // namespace plc\n\n";
    }
    pou_order_ = order;
    internal_decls(h);
    h += "extern \"C\" {\n";
    for (const Pou *p : order) {
      if (!emitted(p) || p->standard || p->kind == PouKind::Function)
        continue;
      h += "KARVON_API void " + p->name + "_init__(" + record_name(p) +
           " *instance, IEC_BOOL retain);\n";
      h += "KARVON_API void " + p->name + "_body__(" + record_name(p) + " *instance);\n";
    }
    for (const auto &c : prog_.configs) {
      for (const Var *g : c->globals)
        global_decl(h, g);
      for (const Resource &r : c->resources) {
        for (const Var *g : r.globals)
          global_decl(h, g);
        for (const Task &t : r.tasks)
          h += "extern KARVON_API uint8_t " + t.name + ";\n";
        for (const Instance &in : r.instances)
          h += "extern KARVON_API " + record_name(in.pou) + " " + r.name + "__" + in.name + ";\n";
        h += "KARVON_API void " + r.name + "_init__(void);\n";
        h += "KARVON_API void " + r.name + "_run__(uint32_t tick);\n";
      }
    }
    h += "}  // extern \"C\"\n";
  }
  std::vector<const Pou *> pou_order_;

  // The program's names that the generated code writes as they are: the records of programs
  // and blocks, the task flags (the other exported names all hold "__").
  std::vector<std::string> bare_names() const {
    std::vector<std::string> names;
    for (const Pou *p : prog_.pous)
      if (emitted(p) && p->kind != PouKind::Function)
        names.push_back(p->name);
    for (const auto &c : prog_.configs)
      for (const Resource &r : c->resources)
        for (const Task &t : r.tasks)
          names.push_back(t.name);
    return names;
  }

  void global_decl(std::string &h, const Var *g) {
    h += "extern KARVON_API " + declaration(g->type, g->cname) + ";\n";
  }

  // ---- source ----
  // Indentation stops at kMaxIndent levels, so that the output grows in proportion to the
  // program however deep it nests.
  static constexpr int kMaxIndent = 16;
  std::string pad(int levels) const {
    return std::string(static_cast<size_t>(std::min(levels, kMaxIndent)) * 2, ' ');
  }
  void line(const std::string &s) { o_ << pad(indent_) << s << "\n"; }

  static std::string unit_start(const std::string &what) {
    return "// Generated by karvon-stc from Structured Text: " + what +
           ".\n#include <algorithm>\n#include <limits>\n\n#include \"plc_app.h\"\n\n" + kQuiet;
  }

  // The POUs, then the configuration and the debug table. With `units` above 0 the POUs go
  // into that many units of their own, each POU whole, the largest first into the unit that
  // holds least so far, so that the units build in parallel in about the same time.
  void source(Output &out, int units) {
    const auto &texts = prog_.fault_sites;
    if (!texts.empty()) {
      o_ << "// Places that can fault at run time, each reported once per start.\n";
      o_ << "IecFaultSite plc_fault_sites[] = {\n";
      for (const std::string &t : texts)
        o_ << "    {" << c_string(t) << ", 0},\n";
      o_ << "};\n\n";
    }
    std::string main_unit = o_.str();
    o_.str("");
    std::vector<std::string> pous;
    for (const Pou *p : pou_order_)
      if (emitted(p)) {
        pou(p);
        pous.push_back(o_.str());
        o_.str("");
      }
    for (const auto &c : prog_.configs)
      configuration(*c);
    if (!prog_.configs.empty())
      debug_table();
    std::string config = o_.str();
    if (!located_rows_.empty())
      config = "#include \"runtime/io_image.h\"\n\n" + config;
    std::string what = "the POUs";
    if (!prog_.configs.empty())
      what += ", the configuration\n// and the debug variable table";
    if (units <= 0) {
      out.source = unit_start(what) + main_unit;
      for (const std::string &p : pous)
        out.source += p;
      out.source += config;
      return;
    }
    out.source = unit_start(prog_.configs.empty() ? "the fault sites"
                                                  : "the configuration and the debug table") +
                 main_unit + config;
    std::vector<size_t> order(pous.size()), load(static_cast<size_t>(units), 0);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pous[a].size() > pous[b].size(); });
    std::vector<std::vector<size_t>> members(static_cast<size_t>(units));
    for (size_t i : order) {
      size_t u = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      members[u].push_back(i);
      load[u] += pous[i].size();
    }
    for (std::vector<size_t> &m : members) {
      std::sort(m.begin(), m.end());  // in the program's order within a unit
      std::string unit = unit_start("POUs of the program");
      for (size_t i : m)
        unit += pous[i];
      out.units.push_back(unit);
    }
  }

  std::string function_signature(const Pou *p) {
    std::string sig = std::string(ctype_of(p->result)) + " " + p->name + "_call__(";
    bool first = true;
    // Inputs by value, in-outs as the caller's cell, then each output as a place the caller
    // has for it (null when the call does not take it).
    for (const Var *v : p->vars) {
      std::string param;
      if (v->section == Section::Input && v->type->kind == TK::Ref)
        param = declaration(v->type->element, "*" + id(v->name));
      else if (v->section == Section::Input)
        param = std::string(ctype_of(v->type)) + " " + id(v->name);
      else if (v->section == Section::InOut)
        param = declaration(v->type, "*" + id(v->name));
      else
        continue;
      sig += (first ? "" : ", ") + param;
      first = false;
    }
    for (const Var *v : p->vars)
      if (v->section == Section::Output && v != p->vars.front()) {
        sig += (first ? "" : ", ") + std::string(ctype_of(v->type)) + " *" + id(v->name) + "__out";
        first = false;
      }
    return sig + ")";
  }
  // The POUs the library keeps to itself (functions, the standard blocks), called from any
  // unit of the program.
  void internal_decls(std::string &h) {
    h += "\n// Internal to the library.\n";
    if (!prog_.fault_sites.empty())
      h += "extern IecFaultSite plc_fault_sites[];\n";
    for (const Pou *p : pou_order_) {
      if (!emitted(p) || (!p->standard && p->kind != PouKind::Function))
        continue;
      h += "void " + p->name + "_init__(" + record_name(p) + " *p, IEC_BOOL retain);\n";
      h += p->kind == PouKind::Function
               ? function_signature(p) + ";\n"
               : "void " + p->name + "_body__(" + record_name(p) + " *p);\n";
    }
  }

  // ---- init ----
  std::string const_value(const Expr *e, const Type *t) { return value_as(e, t); }

  void init_cell(const std::string &cell, const Type *t, const Expr *init,
                 const std::string &retain, int string_max = 126) {
    if (t->kind == TK::String && init && string_max < 126) {
      line("iec_init(" + cell + ", iec_left(" + value(init) + ", " + std::to_string(string_max) +
           "), " + retain + ");");
      return;
    }
    if (t->kind == TK::Struct) {
      // A field takes the value the declaration gives it, else the type's.
      for (const Field &f : t->fields) {
        const Expr *given = f.init;
        if (init)
          for (size_t i = 0; i < init->args.size(); i++)
            if (init->arg_names[i] == f.name)
              given = init->args[i];
        init_cell(cell + "." + id(f.name), f.type, given, retain, f.string_max);
      }
      return;
    }
    if (t->kind == TK::Block) {
      line(t->pou->builtin ? t->pou->name + "_init__(&" + cell + ", " + retain + ");"
                           : t->pou->name + "_init__(&" + cell + ", " + retain + ");");
      return;
    }
    if (t->kind == TK::Array) {
      init_array(cell, t, init, retain, string_max);
      return;
    }
    if (t->kind == TK::Ref) {
      line("iec_init(" + cell + ", nullptr, " + retain + ");");
      return;
    }
    if (t->kind == TK::String && !init) {
      line("iec_init(" + cell + ", " + retain + ");");
      return;
    }
    std::string v;
    if (init)
      v = const_value(init, t);
    else if (t->kind == TK::Enum && t->enum_init)
      v = value_as(t->enum_init, t);
    else
      v = std::string(ctype_of(t)) + "{}";
    line("iec_init(" + cell + ", " + v + ", " + retain + ");");
  }

  void init_var(const std::string &base, const Var *v, const std::string &retain_arg) {
    std::string cell = v->cname.empty() ? base + id(v->name) : v->cname;
    std::string retain = v->retain ? "IEC_BOOL{1}" : retain_arg;
    if (v->section == Section::External)
      return;
    if (v->section == Section::InOut) {
      line(cell + " = nullptr;");
      return;
    }
    if (v->type->kind == TK::Array && !v->type->multi) {
      const Type *e = v->type->element;
      int64_t n = v->type->high - v->type->low + 1;
      const Expr *list = v->init;
      size_t given = list ? list->args.size() : 0;
      for (size_t i = 0; i < given; i++)
        init_cell(cell + "[" + std::to_string(i) + "]", e, list->args[i], retain, v->string_max);
      if (static_cast<int64_t>(given) < n) {
        line("for (int i = " + std::to_string(given) + "; i < " + std::to_string(n) + "; i++) {");
        indent_++;
        init_cell(cell + "[i]", e, nullptr, retain);
        indent_--;
        line("}");
      }
      return;
    }
    init_cell(cell, v->type, v->init, retain, v->string_max);
  }

  // An array of one or more dimensions: every element its type's initial value, then those the
  // list gives, in order (the last index counting fastest).
  void init_array(const std::string &cell, const Type *t, const Expr *list,
                  const std::string &retain, int string_max) {
    std::vector<int64_t> sizes;
    const Type *e = t;
    for (; e->kind == TK::Array; e = e->element) {
      sizes.push_back(e->high - e->low + 1);
      if (!e->multi) {
        e = e->element;
        break;
      }
    }
    int64_t total = 1;
    for (int64_t n : sizes)
      total *= n;
    size_t given = list ? list->args.size() : 0;
    if (static_cast<int64_t>(given) < total) {
      std::string each = cell;
      for (int64_t n : sizes) {
        std::string i = "i" + std::to_string(temp_++);
        line("for (int " + i + " = 0; " + i + " < " + std::to_string(n) + "; " + i + "++) {");
        indent_++;
        each += "[" + i + "]";
      }
      init_cell(each, e, nullptr, retain, string_max);
      for (size_t k = 0; k < sizes.size(); k++) {
        indent_--;
        line("}");
      }
    }
    for (size_t k = 0; k < given; k++) {
      std::string at;
      int64_t rest = static_cast<int64_t>(k);
      for (size_t d = sizes.size(); d-- > 0;) {
        at = "[" + std::to_string(rest % sizes[d]) + "]" + at;
        rest /= sizes[d];
      }
      init_cell(cell + at, e, list->args[k], retain, string_max);
    }
  }

  // ---- POUs ----
  void pou(const Pou *p) {
    pou_ = p;
    bool exported = !p->standard && p->kind != PouKind::Function;
    std::string linkage = exported ? "extern \"C\" KARVON_API void " : "void ";
    o_ << linkage << p->name << "_init__(" << record_name(p) << " *p, IEC_BOOL retain) {\n";
    for (const Var *v : p->vars)
      init_var("p->", v, "retain");
    o_ << "}\n\n";
    if (p->kind == PouKind::Function) {
      o_ << function_signature(p) << " {\n";
      o_ << "  " << record_name(p) << " record{};\n  " << record_name(p) << " *p = &record;\n";
      o_ << "  " << p->name << "_init__(p, 0);\n";
      for (const Var *v : p->vars) {
        if (v->section == Section::Input && v->type->kind == TK::String && v->string_max < 126)
          o_ << "  p->" << id(v->name) << ".value = iec_left(" << id(v->name) << ", "
             << v->string_max << ");\n";
        else if (v->section == Section::Input)
          o_ << "  p->" << id(v->name) << ".value = " << id(v->name) << ";\n";
        else if (v->section == Section::InOut)
          o_ << "  p->" << id(v->name) << " = " << id(v->name) << ";\n";
      }
    } else {
      o_ << linkage << p->name << "_body__(" << record_name(p) << " *p) {\n";
    }
    indent_ = 1;
    if (p->kind == PouKind::Block) {
      line("if (!p->st_EN.value) {");
      line("  IEC_STORE(p->st_ENO, IEC_BOOL{0});");
      line("  return;");
      line("}");
      line("IEC_STORE(p->st_ENO, IEC_BOOL{1});");
    }
    for (const Var *v : p->vars)
      if (v->section == Section::Temp)
        init_var("p->", v, "0");
    block(p->body);
    if (p->kind == PouKind::Function)
      function_return(p);
    o_ << "}\n\n";
    pou_ = nullptr;
  }

  // A function hands its outputs to the places its caller gave, then its result.
  void function_return(const Pou *p) {
    for (const Var *v : p->vars)
      if (v->section == Section::Output && v != p->vars.front())
        line("if (" + id(v->name) + "__out) {\n" + pad(indent_ + 1) + "*" + id(v->name) +
             "__out = p->" + id(v->name) + ".value;\n" + pad(indent_) + "}");
    line("return p->" + id(p->name) + ".value;");
  }

  void block(const Block &b) {
    for (const Stmt *s : b)
      statement(s);
  }

  // ---- expressions ----
  std::string var_cell(const Var *v) {
    if (v->section == Section::External && v->global)
      return v->global->cname;
    if (!v->cname.empty())
      return v->cname;
    if (v->section == Section::InOut)
      return "(*p->" + id(v->name) + ")";
    return "p->" + id(v->name);
  }

  // The cell an expression names, for reading: an element out of range reads a zero cell.
  std::string cell(const Expr *e) {
    switch (e->kind) {
      case EK::Name: return var_cell(e->var);
      case EK::Member: return cell(e->args[0]) + "." + member_of(e->args[0]->type, e->text);
      case EK::Index: {
        const Type *at = e->args[0]->type;
        if (e->site < 0)
          return cell(e->args[0]) + "[" + std::to_string(const_int(e->args[1]) - at->low) + "]";
        return "iec_element(" + cell(e->args[0]) + ", static_cast<int64_t>(" + value(e->args[1]) +
               "), " + num(at->low) + ", " + site_ref(e) + ")";
      }
      case EK::Deref: return "iec_or_zero(" + target(e) + ")";
      default: return "?";
    }
  }

  // What r^ points to, null reported at its site.
  std::string target(const Expr *e) {
    return "iec_target(" + value(e->args[0]) + ", " + site_ref(e) + ")";
  }

  // The address of the cell an expression names, for a reference or a store through
  // references or several indices: null where an index is out of range or a reference null.
  std::string address(const Expr *e) {
    if (checks(e) == 0)
      return "&" + cell(e);
    switch (e->kind) {
      case EK::Member: {
        const Type *base = e->args[0]->type;
        std::string record = base->kind == TK::Block ? record_name(base->pou) : cell_type(base);
        return "iec_field(" + address(e->args[0]) + ", &" + record +
               "::" + member_of(base, e->text) + ")";
      }
      case EK::Index: {
        const Type *at = e->args[0]->type;
        return "iec_at(" + address(e->args[0]) + ", static_cast<int64_t>(" + value(e->args[1]) +
               "), " + num(at->low) + ", " + (e->site < 0 ? "nullptr" : "&" + site_ref(e)) + ")";
      }
      default: return target(e);  // EK::Deref
    }
  }

  // How many places on the way to a cell can fault: indices not known to be in range, and
  // dereferences.
  static int checks(const Expr *e) {
    int n = 0;
    for (; e->kind == EK::Member || e->kind == EK::Index || e->kind == EK::Deref; e = e->args[0])
      n += e->kind == EK::Deref || (e->kind == EK::Index && e->site >= 0);
    return n;
  }

  static int64_t const_int(const Expr *e) {
    if (e->kind == EK::Int)
      return e->text == "-" ? static_cast<int64_t>(0 - e->ival) : static_cast<int64_t>(e->ival);
    if (e->kind == EK::Name && e->var && e->var->init)
      return const_int(e->var->init);
    return 0;
  }

  // Whether v is a value of the integer type t (BOOL: 0 or 1).
  static bool fits_width(const Type *t, int64_t v) {
    int w = t->kind == TK::Bool ? 1 : bit_width(t);
    if (w <= 0 || w >= 64)
      return w >= 64 && (is_signed(t) || v >= 0);
    if (is_signed(t))
      return v >= -(int64_t{1} << (w - 1)) && v < (int64_t{1} << (w - 1));
    return v >= 0 && v < (int64_t{1} << w);
  }

  std::string value_as(const Expr *e, const Type *t) {
    // An expression of literals only is computed in the type its place wants already.
    if (!t || e->type == t || !is_elementary(t) || (e->untyped && t->kind != TK::Bool))
      return value(e, t);
    if (t->kind == TK::Enum)
      return value(e, t);
    if (e->type && e->type->kind == TK::Bool)  // a BOOL widens as 0 or 1, whatever its byte
      return "static_cast<" + std::string(ctype_of(t)) + ">(" + truth(value(e, t)) + ")";
    return "static_cast<" + std::string(ctype_of(t)) + ">(" + value(e, t) + ")";
  }

  static std::string truth(const std::string &v) { return "(" + v + " != 0)"; }

  // A BOOL expression as a C++ condition, as plainly as the ST wrote it: comparisons and the
  // logical operators as C++'s own, a cell as its byte (any byte but 0 is TRUE, as a force may
  // leave it).
  std::string test(const Expr *e) {
    Op op = e->op;
    if (e->kind == EK::Bool)
      return e->ival ? "true" : "false";
    if (e->kind == EK::Unary && op == Op::Not && e->type->kind == TK::Bool)
      return "!" + operand(e->args[0], Op::Not);
    if (e->kind == EK::Binary && is_comparison(op))
      return comparison(e);
    if (e->kind == EK::Binary && e->type->kind == TK::Bool && (op == Op::And || op == Op::Or))
      return operand(e->args[0], op) + (op == Op::And ? " && " : " || ") + operand(e->args[1], op);
    if (e->kind == EK::Binary && e->type->kind == TK::Bool && op == Op::Xor)
      return bit(e->args[0]) + " != " + bit(e->args[1]);
    return value(e);
  }
  static bool is_not(const Expr *e) { return e->kind == EK::Unary && e->op == Op::Not; }
  // What test() gives for `e` holds no operator of its own at the top.
  static bool atom(const Expr *e) {
    return is_not(e) || e->kind != EK::Binary || e->type->kind != TK::Bool;
  }
  // An operand of a logical operator (or NOT): in parentheses unless it binds of itself
  // (a AND b AND c, a comparison under AND or OR).
  std::string operand(const Expr *e, Op op) {
    std::string t = test(e);
    if (atom(e) || (e->kind == EK::Binary && e->op == op))
      return t;
    if (op != Op::Not && e->kind == EK::Binary && is_comparison(e->op))
      return t;
    return "(" + t + ")";
  }
  // An operand of XOR, as 0 or 1 whatever its byte.
  std::string bit(const Expr *e) {
    if (e->kind == EK::Bool || is_not(e))
      return test(e);
    if (e->kind == EK::Binary)
      return "(" + test(e) + ")";
    return truth(value(e));
  }
  std::string comparison(const Expr *e) {
    const Type *ct = e->lit_type;
    return compare_plain(e->op, ct, value_as(e->args[0], ct), value_as(e->args[1], ct));
  }

  std::string value(const Expr *e, const Type *want = nullptr) {
    const Type *t = e->type;
    if (e->untyped && want && is_elementary(want))
      t = want;
    switch (e->kind) {
      case EK::Int: {
        bool neg = e->text == "-";
        if (is_real(t))
          return real_text(neg ? -static_cast<double>(e->ival) : static_cast<double>(e->ival),
                           t->kind == TK::Real);
        std::string ct = ctype_of(t);
        if (e->ival > static_cast<uint64_t>(INT64_MAX) && !neg)
          return "static_cast<" + ct + ">(uint64_t{" + std::to_string(e->ival) + "u})";
        int64_t v = neg ? static_cast<int64_t>(0 - e->ival) : static_cast<int64_t>(e->ival);
        if (ct == "int64_t")
          return num(v);
        if (fits_width(t, v))  // as the type's own literal: INT 5 is int16_t{5}
          return ct + "{" + std::to_string(v) + "}";
        return "static_cast<" + ct + ">(" + num(v) + ")";
      }
      case EK::Real: return real_text(e->rval, t->kind == TK::Real);
      case EK::Bool: return e->ival ? "IEC_BOOL{1}" : "IEC_BOOL{0}";
      case EK::Str:
        return "iec_str(" + c_string(e->sval) + ", " + std::to_string(e->sval.size()) + ")";
      case EK::Time: return num(static_cast<int64_t>(e->ival));
      case EK::Enumerator: return enumerator(e->lit_type, e->ival);
      case EK::Name:
        if (e->var->constant && e->var->init && is_elementary(e->var->type) &&
            e->var->section != Section::External && pou_ == nullptr)
          return value_as(e->var->init, e->var->type);
        return cell(e) + ".value";
      case EK::Member:
      case EK::Index:
      case EK::Deref: return cell(e) + ".value";
      case EK::Bit: return "iec_bit(" + value(e->args[0]) + ", " + std::to_string(e->ival) + ")";
      case EK::Null: return "nullptr";
      case EK::Unary: {
        std::string a = value_as(e->args[0], t);
        if (e->op == Op::Not)
          return t->kind == TK::Bool ? "iec_bool(" + test(e) + ")"
                                     : "static_cast<" + std::string(ctype_of(t)) + ">(~" + a + ")";
        if (t->kind == TK::Time || is_integer(t))
          return "iec_neg<" + std::string(ctype_of(t)) + ">(" + a + ")";
        return "(-" + a + ")";
      }
      case EK::Binary: return binary(e, t);
      case EK::Call: return call(e, t);
    }
    return "?";
  }

  std::string site_ref(const Expr *e) { return "plc_fault_sites[" + std::to_string(e->site) + "]"; }

  // + - * / MOD: integers wrap, an integer division by what may be 0 goes through its site.
  std::string arith(Op op, const Type *t, const std::string &a, const std::string &b,
                    const Expr *e) {
    std::string ct = ctype_of(t);
    switch (op) {
      case Op::Add: return "iec_add<" + ct + ">(" + a + ", " + b + ")";
      case Op::Sub: return "iec_sub<" + ct + ">(" + a + ", " + b + ")";
      case Op::Mul: return "iec_mul<" + ct + ">(" + a + ", " + b + ")";
      case Op::Div:
        if (is_real(t))
          return "(" + a + " / " + b + ")";
        if (e->site < 0)
          return constant_division(op, ct, a, e->args[1]);
        return "iec_div<" + ct + ">(" + a + ", " + b + ", " + site_ref(e) + ")";
      default:  // Op::Mod, the checker allows no other
        if (e->site < 0)
          return constant_division(op, ct, a, e->args[1]);
        return "iec_mod<" + ct + ">(" + a + ", " + b + ", " + site_ref(e) + ")";
    }
  }

  // By a constant other than 0: C++'s own division, but for -1, where the most negative value
  // wraps (and the remainder is 0).
  static std::string constant_division(Op op, const std::string &ct, const std::string &a,
                                       const Expr *divisor) {
    int64_t d = const_int(divisor);
    if (d == -1)
      return op == Op::Div ? "iec_neg<" + ct + ">(" + a + ")" : ct + "{0}";
    return "static_cast<" + ct + ">(" + a + (op == Op::Div ? " / " : " % ") + num(d) + ")";
  }

  std::string compare(Op op, const Type *ct, const std::string &a, const std::string &b) {
    return "(" + compare_plain(op, ct, a, b) + ")";
  }
  static const char *cpp_comparison(Op op) {
    switch (op) {
      case Op::Eq: return "==";
      case Op::Ne: return "!=";
      case Op::Lt: return "<";
      case Op::Gt: return ">";
      case Op::Le: return "<=";
      default: return ">=";  // Op::Ge
    }
  }
  std::string compare_plain(Op op, const Type *ct, const std::string &a, const std::string &b) {
    std::string cop = cpp_comparison(op);
    if (ct->kind == TK::String)
      return "iec_compare(" + a + ", " + b + ") " + cop + " 0";
    if (ct->kind == TK::Bool)
      return truth(a) + " " + cop + " " + truth(b);
    return a + " " + cop + " " + b;
  }

  std::string binary(const Expr *e, const Type *t) {
    Op op = e->op;
    const Expr *l = e->args[0], *r = e->args[1];
    if (is_comparison(op) || (t->kind == TK::Bool && is_logic(op)))
      return "iec_bool(" + test(e) + ")";
    if (is_logic(op)) {
      std::string a = value_as(l, t), b = value_as(r, t);
      std::string cop = op == Op::And ? " & " : op == Op::Or ? " | " : " ^ ";
      return "static_cast<" + std::string(ctype_of(t)) + ">(" + a + cop + b + ")";
    }
    if (op == Op::Pow)
      return "iec_expt<" + std::string(ctype_of(t)) + ">(" + value_as(l, t) +
             ", static_cast<double>(" + value(r) + "))";
    if (t->kind == TK::Time || t->kind == TK::Tod || t->kind == TK::Dt || t->kind == TK::Date) {
      if (op == Op::Mul || op == Op::Div) {
        if (is_real(r->type) || (r->untyped && r->kind == EK::Real))
          return "iec_real_to_int<int64_t>(std::nearbyint(static_cast<double>(" + value(l) + ") " +
                 (op == Op::Mul ? "*" : "/") + " static_cast<double>(" + value(r) + ")))";
        std::string b = "static_cast<int64_t>(" + value(r, elementary(TK::Lint)) + ")";
        if (op == Op::Div && e->site < 0)
          return constant_division(op, "int64_t", value(l), r);
        return op == Op::Mul ? "iec_mul<int64_t>(" + value(l) + ", " + b + ")"
                             : "iec_div<int64_t>(" + value(l) + ", " + b + ", " + site_ref(e) + ")";
      }
      return arith(op, elementary(TK::Lint), value(l), value(r), e);
    }
    return arith(op, t, value_as(l, t), value_as(r, t), e);
  }

  // A call of a function of the program. With outputs taken ('=>'), the call is a lambda run
  // in place: each output lands in a local of its own type, then goes to its variable by the
  // guarded store of an assignment (widened, cut to a STRING[n], an index checked), and the
  // result is the lambda's.
  std::string function_call(const Expr *e) {
    const Pou *f = e->callee;
    std::string s = f->name + "_call__(";
    size_t k = 0;
    for (const Var *v : f->vars) {
      if (v->section == Section::Input)
        s += (k ? ", " : "") + value_as(e->args[k], v->type);
      else if (v->section == Section::InOut)
        s += (k ? ", " : "") + std::string("&") + writable_cell(e->args[k]);
      else
        continue;
      k++;
    }
    std::string locals, stores;
    for (const Var *v : f->vars) {
      if (v->section != Section::Output || v == f->vars.front())
        continue;
      std::string place = "nullptr";
      for (size_t i = 0; i < e->out_params.size(); i++) {
        if (e->out_params[i] != v)
          continue;
        std::string local = "o" + std::to_string(temp_++);
        locals += std::string(ctype_of(v->type)) + " " + local + "{}; ";
        place = "&" + local;
        const Expr *target = e->out_targets[i];
        // The store's lines, generated apart and joined into the lambda.
        std::ostringstream saved;
        std::swap(o_, saved);
        int indent = indent_;
        indent_ = 0;
        store(target, "", [&] {
          return target->type == v->type
                     ? local
                     : "static_cast<" + std::string(ctype_of(target->type)) + ">(" + local + ")";
        });
        indent_ = indent;
        std::swap(o_, saved);
        std::string lines = saved.str();
        std::replace(lines.begin(), lines.end(), '\n', ' ');
        stores += lines;
      }
      s += (k ? ", " : "") + place;
      k++;
    }
    s += ")";
    if (e->out_params.empty())
      return s;
    return "[&] { " + locals + "const auto r = " + s + "; " + stores + "return r; }()";
  }

  // The cell an expression names, for a caller's in-out: an element out of range is a scratch
  // cell of the type's zero, so that the callee's stores through it go nowhere.
  std::string writable_cell(const Expr *e) {
    switch (e->kind) {
      case EK::Name: return var_cell(e->var);
      case EK::Member:
        return writable_cell(e->args[0]) + "." + member_of(e->args[0]->type, e->text);
      case EK::Index: {
        const Type *at = e->args[0]->type;
        if (e->site < 0)
          return writable_cell(e->args[0]) + "[" + std::to_string(const_int(e->args[1]) - at->low) +
                 "]";
        return "(*iec_element_ref(" + writable_cell(e->args[0]) + ", static_cast<int64_t>(" +
               value(e->args[1]) + "), " + num(at->low) + ", " + site_ref(e) + "))";
      }
      case EK::Deref: return "(*iec_or_scratch(" + target(e) + "))";
      default: return "?";
    }
  }

  std::string call(const Expr *e, const Type *t) {
    const std::vector<Expr *> &a = e->args;
    std::string ct = t ? ctype_of(t) : "void";
    if (e->callee)
      return function_call(e);
    auto arg = [&](size_t i) { return value_as(a[i], t); };
    auto integer = [&](size_t i) {
      return "static_cast<int64_t>(" + value(a[i], elementary(TK::Lint)) + ")";
    };
    auto fold = [&](const std::string &f) {
      std::string s = arg(0);
      for (size_t i = 1; i < a.size(); i++)
        s = f + "(" + s + ", " + arg(i) + ")";
      return s;
    };
    const StdFunction &f = *e->std;
    const std::string cpp = f.cpp;
    switch (f.kind) {
      case Std::Math: return "static_cast<" + ct + ">(" + cpp + "(" + arg(0) + "))";
      case Std::Abs: return "iec_abs<" + ct + ">(" + arg(0) + ")";
      case Std::Expt:
        return "iec_expt<" + ct + ">(" + arg(0) + ", static_cast<double>(" + value(a[1]) + "))";
      case Std::Arith: {
        std::string s = arg(0);
        for (size_t i = 1; i < a.size(); i++)
          s = arith(f.op, t, s, arg(i), e);
        return s;
      }
      case Std::Move: return value(a[0], t);
      case Std::Shift: return cpp + "<" + ct + ">(" + arg(0) + ", " + integer(1) + ")";
      case Std::Logic: {
        std::string s = arg(0);
        for (size_t i = 1; i < a.size(); i++) {
          if (t->kind == TK::Bool) {
            std::string cop = f.op == Op::And ? " && " : f.op == Op::Or ? " || " : " != ";
            s = "iec_bool(" + truth(s) + cop + truth(arg(i)) + ")";
          } else {
            std::string cop = f.op == Op::And ? " & " : f.op == Op::Or ? " | " : " ^ ";
            s = "static_cast<" + ct + ">(" + s + cop + arg(i) + ")";
          }
        }
        return s;
      }
      case Std::Not:
        return t->kind == TK::Bool ? "iec_bool(!" + truth(arg(0)) + ")"
                                   : "static_cast<" + ct + ">(~" + arg(0) + ")";
      case Std::Sel: return "(" + truth(value(a[0])) + " ? " + arg(2) + " : " + arg(1) + ")";
      case Std::MaxMin: return fold("(" + cpp + "<" + ct + ">)");
      case Std::Limit: return cpp + "<" + ct + ">(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
      case Std::Mux: {
        std::string s = "[&]() -> " + ct + " { switch (" + integer(0) + ") {";
        for (size_t i = 1; i < a.size(); i++)
          s += " case " + std::to_string(i - 1) + ": return " + arg(i) + ";";
        return s + " default: return " + ct + "{}; } }()";
      }
      case Std::Compare: {
        const Type *c = e->lit_type;
        std::string s;
        for (size_t i = 0; i + 1 < a.size(); i++)
          s += (i ? " && " : "") + compare(f.op, c, value_as(a[i], c), value_as(a[i + 1], c));
        return "iec_bool(" + s + ")";
      }
      case Std::Len:
      case Std::Find: {
        std::string in = value(a[0]) + (f.kind == Std::Find ? ", " + value(a[1]) : "");
        return "static_cast<" + ct + ">(" + cpp + "(" + in + "))";
      }
      case Std::Left:
      case Std::Right: return cpp + "(" + value(a[0]) + ", " + integer(1) + ")";
      case Std::Mid:
      case Std::Delete:
        return cpp + "(" + value(a[0]) + ", " + integer(1) + ", " + integer(2) + ")";
      case Std::Insert:
        return cpp + "(" + value(a[0]) + ", " + value(a[1]) + ", " + integer(2) + ")";
      case Std::Replace:
        return cpp + "(" + value(a[0]) + ", " + value(a[1]) + ", " + integer(2) + ", " +
               integer(3) + ")";
      case Std::Concat: {
        std::string s = value(a[0]);
        for (size_t i = 1; i < a.size(); i++)
          s = cpp + "(" + s + ", " + value(a[i]) + ")";
        return s;
      }
      case Std::Now: reads_cycle_time_ = true; return cpp;
      case Std::Ref: return address(a[0]);
      case Std::Trunc:
        return widened(cpp + "<" + std::string(ctype_of(e->type)) + ">(" + value(a[0]) + ", " +
                           site_ref(e) + ")",
                       e->type, t);
      case Std::Bcd: {
        // The checker has fixed the source type (lit_type): a bit string when decoding.
        // The width of the call's own type counts the digits, whatever the context widens to.
        std::string from = ctype_of(e->lit_type), own = ctype_of(e->type);
        std::string s = (is_bits(e->lit_type) ? "iec_bcd_to<" : "iec_to_bcd<") + own + ", " + from +
                        ">(" + value(a[0], e->lit_type) + ", " + site_ref(e) + ")";
        return widened(s, e->type, t);
      }
      case Std::Convert:
        if (e->site >= 0)  // a real to an integer, in the range of the call's own type
          return widened("iec_real_convert<" + std::string(ctype_of(e->type)) + ">(" +
                             value(a[0], e->lit_type) + ", " + site_ref(e) + ")",
                         e->type, t);
        return conversion(value(a[0], e->lit_type), e->lit_type, t);
    }
    return conversion(value(a[0], e->lit_type), e->lit_type, t);
  }

  // A value of the call's own type, in the type its place takes it as.
  static std::string widened(const std::string &v, const Type *own, const Type *to) {
    return !to || to == own ? v : "static_cast<" + std::string(ctype_of(to)) + ">(" + v + ")";
  }

  // *_TO_*: TIME and the date types convert to and from numbers in milliseconds.
  std::string conversion(const std::string &v, const Type *from, const Type *to) {
    std::string ct = ctype_of(to);
    bool time_from = from->kind == TK::Time || from->kind == TK::Tod || from->kind == TK::Date ||
                     from->kind == TK::Dt;
    bool time_to =
        to->kind == TK::Time || to->kind == TK::Tod || to->kind == TK::Date || to->kind == TK::Dt;
    if (from == to)
      return v;
    if (to->kind == TK::String) {
      if (from->kind == TK::Bool)
        return "(" + truth(v) + " ? iec_str(\"TRUE\", 4) : iec_str(\"FALSE\", 5))";
      if (time_from)
        return "iec_to_string<int64_t>(" + v + " / 1000000)";
      return "iec_to_string<" + std::string(ctype_of(from)) + ">(" + v + ")";
    }
    if (from->kind == TK::String) {
      if (to->kind == TK::Bool)
        return "iec_bool(iec_from_string<double>(" + v + ") != 0)";
      if (time_to)
        return "iec_mul<int64_t>(iec_from_string<int64_t>(" + v + "), 1000000)";
      return "iec_from_string<" + ct + ">(" + v + ")";
    }
    if (to->kind == TK::Bool)
      return "iec_bool(" + v + " != 0)";
    if (time_from && time_to) {
      if (from->kind == TK::Dt && to->kind == TK::Date)
        return "(" + v + " - (" + v + " % int64_t{86400000000000}))";
      if (from->kind == TK::Dt && to->kind == TK::Tod)
        return "(" + v + " % int64_t{86400000000000})";
      return v;
    }
    if (time_from) {
      if (is_real(to))
        return "static_cast<" + ct + ">(static_cast<double>(" + v + ") / 1e6)";
      return "static_cast<" + ct + ">(" + v + " / 1000000)";
    }
    if (time_to) {
      if (is_real(from))
        return "iec_real_to_int<int64_t>(std::nearbyint(static_cast<double>(" + v + ") * 1e6))";
      return "iec_mul<int64_t>(static_cast<int64_t>(" + v + "), 1000000)";
    }
    return "iec_convert<" + ct + ">(" + v + ")";
  }

  // ---- statements ----
  // A guarded store of `rhs` into the cell `target` names; an element out of range is not
  // written and reports its site.
  void store(const Expr *target, const std::string &rhs_of_cell_type_unused,
             const std::function<std::string()> &rhs) {
    (void)rhs_of_cell_type_unused;
    std::function<std::string()> limited = rhs;
    if (target->type->kind == TK::String && string_max(target) < 126) {
      int n = string_max(target);
      limited = [rhs, n] { return "iec_left(" + rhs() + ", " + std::to_string(n) + ")"; };
    }
    if (target->kind == EK::Bit) {  // the whole word, with that bit set or cleared
      std::string n = std::to_string(target->ival);
      store_at(target->args[0], [&](const std::string &word) {
        return "iec_set_bit(" + word + ".value, " + n + ", " + rhs() + ")";
      });
      return;
    }
    store_at(target, [&](const std::string &) { return limited(); });
  }

  // The guarded store of what `rhs` gives for the cell `target` names (the cell's own path
  // handed to it): an index out of range or a null reference on the way writes nothing.
  void store_at(const Expr *target, const std::function<std::string(const std::string &)> &rhs) {
    const Expr *ix = nullptr;
    for (const Expr *e = target; e->kind == EK::Member || e->kind == EK::Index; e = e->args[0])
      if (e->kind == EK::Index && e->site >= 0)
        ix = e;
    int faults = checks(target);
    if (faults == 0) {
      std::string dst = cell(target);
      store_cells(dst, target->type, [&] { return rhs(dst); });
      return;
    }
    if (faults > 1 || !ix) {
      std::string c = "c" + std::to_string(temp_++);
      line("{");
      indent_++;
      line("auto *const " + c + " = " + address(target) + ";");
      line("if (" + c + ") {");
      indent_++;
      std::string dst = "(*" + c + ")";
      store_cells(dst, target->type, [&] { return rhs(dst); });
      indent_--;
      line("}");
      indent_--;
      line("}");
      return;
    }
    std::string k = "k" + std::to_string(temp_++);
    line("{");
    indent_++;
    const Type *at = ix->args[0]->type;
    line("const int64_t " + k + " = static_cast<int64_t>(" + value(ix->args[1]) + ");");
    line("if (" + k + " >= " + num(at->low) + " && " + k + " <= " + num(at->high) + ") {");
    indent_++;
    // The same path with the checked index in place of the element reader.
    std::string path = cell_with_index(target, ix, k + " - " + num(at->low));
    store_cells(path, target->type, [&] { return rhs(path); });
    indent_--;
    line("} else {");
    line("  iec_fault(" + site_ref(ix) + ");");
    line("}");
    indent_--;
    line("}");
  }

  std::string cell_with_index(const Expr *e, const Expr *ix, const std::string &offset) {
    if (e == ix)
      return cell(e->args[0]) + "[" + offset + "]";
    if (e->kind == EK::Member)
      return cell_with_index(e->args[0], ix, offset) + "." + member_of(e->args[0]->type, e->text);
    return cell(e);
  }

  // The characters a STRING[n] target keeps; 126 for a plain STRING.
  static int string_max(const Expr *e) {
    if (e->kind == EK::Name)
      return e->var->section == Section::External && e->var->global ? e->var->global->string_max
                                                                    : e->var->string_max;
    if (e->kind == EK::Index)
      return string_max(e->args[0]);
    if (e->kind == EK::Member) {
      const Type *base = e->args[0]->type;
      if (base->kind == TK::Struct)
        for (const Field &f : base->fields)
          if (f.name == e->text)
            return f.string_max;
      if (base->kind == TK::Block)
        if (const Var *v = base->pou->find(e->text))
          return v->string_max;
    }
    return 126;
  }

  // Structures and arrays are stored cell by cell, each under its own guard.
  void store_cells(const std::string &dst, const Type *t, const std::function<std::string()> &rhs) {
    if (t->kind == TK::Struct || t->kind == TK::Array) {
      std::string src = rhs();
      copy_cells(dst, src, t);
      return;
    }
    line("IEC_STORE(" + dst + ", " + rhs() + ");");
  }

  void copy_cells(const std::string &dst, const std::string &src, const Type *t) {
    if (t->kind == TK::Struct) {
      for (const Field &f : t->fields)
        copy_cells(dst + "." + id(f.name), src + "." + id(f.name), f.type);
    } else if (t->kind == TK::Array) {
      std::string i = "i" + std::to_string(temp_++);
      line("for (int " + i + " = 0; " + i + " < " + std::to_string(t->high - t->low + 1) + "; " +
           i + "++) {");
      indent_++;
      copy_cells(dst + "[" + i + "]", src + "[" + i + "]", t->element);
      indent_--;
      line("}");
    } else {
      line("IEC_STORE(" + dst + ", " + src + ".value);");
    }
  }

  // The ST line of what follows, so that a C++ diagnostic or a debugger points at the source.
  // The standard blocks have no file of the user's.
  void line_directive(Loc at) {
    if (pou_ && !pou_->standard && at.file > 0 && static_cast<size_t>(at.file) < files_.size())
      o_ << "#line " << at.line << " " << c_string(files_[at.file].path) << "\n";
  }

  void statement(const Stmt *s) {
    line_directive(s->loc);
    switch (s->kind) {
      case SK::Assign: {
        const Type *t = s->target->type;
        if (t->kind == TK::Struct || t->kind == TK::Array)
          store(s->target, "", [&] { return cell(s->value); });
        else
          store(s->target, "", [&] { return value_as(s->value, t); });
        break;
      }
      case SK::Call: {
        const Expr *c = s->value;
        if (!c->var && !c->instance) {
          line("(void)" + value(c) + ";");
          break;
        }
        if (!c->instance) {
          block_call(c, var_cell(c->var));
          break;
        }
        // An element or a referenced instance is named once; out of range or null, the call
        // is not made, its inputs and outputs included.
        std::string b = "b" + std::to_string(temp_++);
        bool faults = checks(c->instance) > 0;
        line("{");
        indent_++;
        if (faults) {
          line("auto *const " + b + " = " + address(c->instance) + ";");
          line("if (" + b + ") {");
          indent_++;
          block_call(c, "(*" + b + ")");
          indent_--;
          line("}");
        } else {
          line("auto &" + b + " = " + cell(c->instance) + ";");
          block_call(c, b);
        }
        indent_--;
        line("}");
        break;
      }
      case SK::If:
        for (size_t i = 0; i < s->conditions.size(); i++) {
          if (i)
            line_directive(s->conditions[i]->loc);
          line((i ? "} else if " : "if ") + std::string("(") + test(s->conditions[i]) + ") {");
          indent_++;
          block(s->branches[i]);
          indent_--;
        }
        if (s->has_else) {
          line("} else {");
          indent_++;
          block(s->otherwise);
          indent_--;
        }
        line("}");
        break;
      case SK::Case: {
        const Type *t = s->value->type;
        std::string sel = "s" + std::to_string(temp_++);
        line("{");
        indent_++;
        line("const " + std::string(ctype_of(t)) + " " + sel + " = " + value(s->value) + ";");
        for (size_t i = 0; i < s->labels.size(); i++) {
          std::string cond;
          for (const CaseLabel &l : s->labels[i]) {
            if (!cond.empty())
              cond += " || ";
            if (l.high)
              cond += "(" + sel + " >= " + value_as(l.low, t) + " && " + sel +
                      " <= " + value_as(l.high, t) + ")";
            else
              cond += sel + " == " + value_as(l.low, t);
          }
          line((i ? "} else if (" : "if (") + cond + ") {");
          indent_++;
          block(s->branches[i]);
          indent_--;
        }
        if (s->has_else) {
          line(s->labels.empty() ? "{" : "} else {");
          indent_++;
          block(s->otherwise);
          indent_--;
        }
        if (!s->labels.empty() || s->has_else)
          line("}");
        indent_--;
        line("}");
        break;
      }
      case SK::For: {
        // The loop counts on a counter of its own and stores it into the control variable
        // before each pass, so a forced control variable cannot hold the loop forever. A step
        // of 0 runs no pass.
        const Type *t = s->target->type;
        std::string n = std::to_string(temp_++);
        std::string k = "k" + n, end = "e" + n, step = "b" + n;
        line("{");
        indent_++;
        line("int64_t " + k + " = static_cast<int64_t>(" + value_as(s->value, t) + ");");
        line("const int64_t " + end + " = static_cast<int64_t>(" + value_as(s->to, t) + ");");
        line("const int64_t " + step + " = " +
             (s->by ? "static_cast<int64_t>(" + value_as(s->by, t) + ")" : std::string("1")) + ";");
        // The step is taken in the loop's own increment, so that CONTINUE takes it too.
        std::string more = "m" + n;
        line("for (bool " + more + " = true; " + more + "; " + more +
             " = !__builtin_add_overflow(" + k + ", " + step + ", &" + k + ")) {");
        indent_++;
        std::string cv = cell(s->target);
        line("if (" + step + " == 0 || (" + step + " > 0 ? " + k + " > " + end + " : " + k + " < " +
             end + ")) {");
        line("  IEC_STORE(" + cv + ", static_cast<" + ctype_of(t) + ">(" + k + "));");
        line("  break;");
        line("}");
        line("IEC_STORE(" + cv + ", static_cast<" + ctype_of(t) + ">(" + k + "));");
        block(s->body);
        indent_--;
        line("}");
        indent_--;
        line("}");
        break;
      }
      case SK::While:
        line("while (" + test(s->value) + ") {");
        indent_++;
        block(s->body);
        indent_--;
        line("}");
        break;
      case SK::Repeat:
        line("do {");
        indent_++;
        block(s->body);
        indent_--;
        line("} while (!" + operand(s->value, Op::Not) + ");");
        break;
      case SK::Exit: line("break;"); break;
      case SK::Continue: line("continue;"); break;
      case SK::Return:
        if (pou_->kind == PouKind::Function)
          function_return(pou_);
        else
          line("return;");
        break;
    }
  }

  // A block's call on the instance `inst`: the inputs stored (in-outs as the caller's cells),
  // the body, then the outputs taken with '=>' stored as an assignment stores.
  void block_call(const Expr *c, const std::string &inst) {
    const Pou *b = (c->instance ? c->instance->type : c->var->type)->pou;
    for (size_t i = 0; i < c->args.size(); i++) {
      if (c->arg_out[i])
        continue;
      const Var *param = b->find(c->arg_names[i]);
      if (param->section == Section::InOut)
        line(inst + "." + field(b, param->name) + " = &" + writable_cell(c->args[i]) + ";");
      else if (param->type->kind == TK::Struct || param->type->kind == TK::Array)
        store_cells(inst + "." + field(b, param->name), param->type,
                    [&] { return cell(c->args[i]); });
      else if (param->type->kind == TK::String && param->string_max < 126)
        line("IEC_STORE(" + inst + "." + field(b, param->name) + ", iec_left(" + value(c->args[i]) +
             ", " + std::to_string(param->string_max) + "));");
      else
        line("IEC_STORE(" + inst + "." + field(b, param->name) + ", " +
             value_as(c->args[i], param->type) + ");");
    }
    line(b->name + "_body__(&" + inst + ");");
    for (size_t i = 0; i < c->args.size(); i++) {
      if (!c->arg_out[i])
        continue;
      const Var *param = b->find(c->arg_names[i]);
      const Type *t = c->args[i]->type;
      if (t->kind == TK::Struct || t->kind == TK::Array) {
        store(c->args[i], "", [&] { return inst + "." + field(b, param->name); });
        continue;
      }
      if (t->kind == TK::Ref) {
        store(c->args[i], "", [&] { return inst + "." + field(b, param->name) + ".value"; });
        continue;
      }
      store(c->args[i], "", [&] {
        return "static_cast<" + std::string(ctype_of(t)) + ">(" + inst + "." +
               field(b, param->name) + ".value)";
      });
    }
  }

  // ---- configuration ----
  struct Row {
    std::string cell, path;
    const Type *type;
    bool retain;  // kept in the retain file: RETAIN itself or inside something RETAIN
    bool inner;   // a cell of a block's own workings, not one its user reads or writes
    const Address *at = nullptr;  // a located variable's place in the process image
  };
  std::vector<Row> rows_;
  std::vector<size_t> located_rows_;  // rows of the located variables, in row order

  // A located variable's one row (it is elementary) gets its address.
  void locate_last_row(const Var *v) {
    if (!v->at.area)
      return;
    rows_.back().at = &v->at;
    located_rows_.push_back(rows_.size() - 1);
  }

  // The address as the variables file and the layout give it: %IX1.7, %QW12.
  static std::string address_text(const Address &a) {
    std::string n = std::to_string(a.size == 'X' ? a.offset : a.offset / address_width(a.size));
    return std::string("%") + a.area + a.size + n +
           (a.size == 'X' ? "." + std::to_string(a.bit) : "");
  }

  // The process image of the located variables: their layout, the copies between the image
  // and their cells (a call each at its constant place, as cheap as the copy), the exchange's
  // storage, and the functions of karvon_io.h, which a library exports only then.
  void process_image() {
    uint32_t bytes[3] = {0, 0, 0};  // I, Q, M
    std::string points, in, out;
    for (size_t row : located_rows_) {
      const Row &r = rows_[row];
      const Address &a = *r.at;
      uint32_t &end = bytes[std::string("IQM").find(a.area)];
      end = std::max(end, a.offset + address_width(a.size));
      points += "    {" + c_string(r.path) + ", " + std::to_string(a.offset) + "u, '" + a.area +
                "', '" + a.size + "', " + std::to_string(a.bit) + ", KARVON_TYPE_" +
                karvon_types[base_slot(r.type)].name + "},\n";
      std::string image = a.area == 'I' ? "in" : a.area == 'Q' ? "q" : "mem";
      std::string at = std::to_string(a.offset), bit = std::to_string(a.bit);
      std::string copy_in = a.size == 'X'
                                ? "  io_bit_in(" + r.cell + ", " + image + "[" + at + "], " + bit
                                : "  io_in(" + r.cell + ", " + image + " + " + at;
      std::string copy_out = a.size == 'X'
                                 ? "  io_bit_out(" + r.cell + ", " + image + "[" + at + "], " + bit
                                 : "  io_out(" + r.cell + ", " + image + " + " + at;
      if (a.area != 'Q')
        in += copy_in + ");\n";
      if (a.area != 'I')
        out += copy_out + ");\n";
    }
    std::string sizes = std::to_string(bytes[0]) + "u, " + std::to_string(bytes[1]) + "u, " +
                        std::to_string(bytes[2]) + "u";
    o_ << "// ---- the process image ----\n\n";
    o_ << "static const karvon_io_point plc_io_points[] = {\n" << points << "};\n";
    o_ << "static const karvon_io_layout plc_io_layout = {" << sizes << ", " << located_rows_.size()
       << "u, plc_io_points};\n";
    o_ << "// The inputs and the memory into the cells before the cycle's tasks, the outputs and\n"
          "// the memory out of them after.\n";
    o_ << "static void plc_io_cells_in(const uint8_t *in, const uint8_t *mem) {\n"
          "  (void)in;\n  (void)mem;\n"
       << in << "}\n";
    o_ << "static void plc_io_cells_out(uint8_t *q, uint8_t *mem) {\n"
          "  (void)q;\n  (void)mem;\n"
       << out << "}\n";
    o_ << "alignas(8) static uint8_t plc_io_storage[io_storage_bytes(" << sizes << ")];\n";
    o_ << "static const IoMap plc_io_map = {&plc_io_layout, plc_io_cells_in, plc_io_cells_out,\n"
          "                                 plc_io_storage};\n\n";
    o_ << "KARVON_API const karvon_io_layout *GetIoLayout(void) { return &plc_io_layout; }\n";
    o_ << "KARVON_API int WriteIoInputs(const uint8_t *image, uint32_t size) {\n"
          "  return io_write_inputs(&plc_io_map, image, size);\n}\n";
    o_ << "KARVON_API int WriteIoMemory(uint32_t offset, const uint8_t *bytes, uint32_t size) {\n"
          "  return io_write_memory(&plc_io_map, offset, bytes, size);\n}\n";
    o_ << "KARVON_API int ReadIoOutputs(uint8_t *image, uint32_t size, uint64_t *cycle) {\n"
          "  return io_read_outputs(&plc_io_map, image, size, cycle);\n}\n\n";
  }

  void rows_of(const std::string &cell, const std::string &path, const Type *t, bool retain,
               bool inner = false, bool continued = false) {
    switch (t->kind) {
      case TK::Struct:
        for (const Field &f : t->fields)
          rows_of(cell + "." + id(f.name), path + "." + f.name, f.type, retain, inner);
        break;
      case TK::Array:
        // M[1,3] for an element of more than one dimension, A[1][3] for an array of arrays
        for (int64_t i = t->low; i <= t->high; i++)
          rows_of(cell + "[" + std::to_string(i - t->low) + "]",
                  (continued ? path.substr(0, path.size() - 1) + "," : path + "[") +
                      std::to_string(i) + "]",
                  t->element, retain, inner, t->multi);
        break;
      case TK::Ref: break;  // an address of this run, for no debugger or retain file
      case TK::Block:
        for (const Var *v : t->pou->vars)
          if (v->section != Section::External && v->section != Section::InOut)
            rows_of(cell + "." + field(t->pou, v->name), path + "." + v->name, v->type,
                    retain || v->retain, inner || inner_of_block(t->pou, v));
        break;
      default: rows_.push_back({cell, path, t, retain, inner});
    }
  }

  // EN and ENO of every block, and what a library block keeps for itself (all but its inputs
  // and outputs).
  static bool inner_of_block(const Pou *block, const Var *v) {
    if (v->name == "EN" || v->name == "ENO")
      return true;
    bool library = block->standard || block->builtin;
    return library && v->section != Section::Input && v->section != Section::Output;
  }

  void global_def(const Var *g) {
    o_ << "KARVON_API " << declaration(g->type, g->cname) << ";\n";
    rows_of(g->cname, g->path, g->type, g->retain);
    locate_last_row(g);
  }

  static int64_t gcd64(int64_t a, int64_t b) { return b == 0 ? a : gcd64(b, a % b); }

  // How many base ticks one period of the task is; 1 for a task without an interval.
  static int64_t task_ratio(const Task &t, int64_t tick) {
    return t.interval_ns > 0 ? t.interval_ns / tick : 1;
  }
  // The task's own count of the ticks since it last ran (lower case: no IEC name collides).
  static std::string task_count(const Resource &r, const Task &t) {
    return r.name + "__" + t.name + "__ticks";
  }

  void configuration(const Configuration &c) {
    o_ << "// ---- configuration " << c.name << " ----\n\nextern \"C\" {\n\n";
    for (const Var *g : c.globals)
      global_def(g);
    // The base tick is the greatest common divisor of the task intervals.
    int64_t tick = 0;
    for (const Resource &r : c.resources)
      for (const Task &t : r.tasks)
        if (t.interval_ns > 0)
          tick = tick ? gcd64(tick, t.interval_ns) : t.interval_ns;
    if (tick == 0)
      tick = 100000000;
    // Each task counts the ticks to its next run on a count of its own, so the tick counter
    // itself never wraps: __tick counts every cycle, which is what a host counts cycles,
    // scenario steps and lost cycles by.
    o_ << "KARVON_API uint64_t common_ticktime__ = " << tick << "ULL;\n";
    o_ << "KARVON_API uint32_t greatest_tick_count__ = 0u;\n\n";
    for (const Resource &r : c.resources) {
      for (const Var *g : r.globals)
        global_def(g);
      for (const Task &t : r.tasks)
        o_ << "KARVON_API uint8_t " << t.name << ";\n";
      for (const Task &t : r.tasks)
        if (task_ratio(t, tick) > 1)
          o_ << "static uint32_t " << task_count(r, t) << ";\n";
      for (const Instance &in : r.instances) {
        o_ << "KARVON_API " << record_name(in.pou) << " " << r.name << "__" << in.name << ";\n";
        for (const Var *v : in.pou->vars)
          if (v->section != Section::External && v->section != Section::InOut) {
            rows_of(r.name + "__" + in.name + "." + id(v->name), in.name + "." + v->name, v->type,
                    v->retain);
            locate_last_row(v);
          }
      }
      o_ << "\nKARVON_API void " << r.name << "_init__(void) {\n";
      indent_ = 1;
      for (const Var *g : r.globals)
        init_var("", g, g->retain ? "IEC_BOOL{1}" : "0");
      for (const Task &t : r.tasks) {
        line(t.name + " = 0;");
        if (task_ratio(t, tick) > 1)
          line(task_count(r, t) + " = 0;");
      }
      for (const Instance &in : r.instances)
        line(in.type + "_init__(&" + r.name + "__" + in.name + ", 0);");
      o_ << "}\n\n";
      o_ << "KARVON_API void " << r.name << "_run__(uint32_t tick) {\n";
      line("(void)tick;");
      // Tasks by priority (0 first), each running its programs every `ratio` calls, first on the
      // ratio-th call after init.
      std::vector<const Task *> tasks;
      for (const Task &t : r.tasks)
        tasks.push_back(&t);
      std::stable_sort(tasks.begin(), tasks.end(),
                       [](const Task *a, const Task *b) { return a->priority < b->priority; });
      for (const Task *t : tasks) {
        int64_t ratio = task_ratio(*t, tick);
        layout_ += "task " + r.name + "." + t->name + " " + std::to_string(t->interval_ns) + " " +
                   std::to_string(t->priority) + "\n";
        std::string run;
        for (const Instance &in : r.instances)
          if (in.task == t->name) {
            run += in.type + "_body__(&" + r.name + "__" + in.name + "); ";
            layout_ += "runs " + r.name + "." + in.name + " " + in.type + "\n";
          }
        if (ratio <= 1) {
          line(t->name + " = 1;");
          line(run);
        } else {
          std::string count = task_count(r, *t);
          line("if (++" + count + " >= " + std::to_string(ratio) + "u) " + count + " = 0;");
          line(t->name + " = " + count + " == 0 ? 1 : 0;");
          line("if (" + t->name + ") { " + run + "}");
        }
      }
      for (const Instance &in : r.instances)
        if (in.task.empty()) {
          line(in.type + "_body__(&" + r.name + "__" + in.name + ");");
          layout_ += "runs " + r.name + "." + in.name + " " + in.type + " every tick\n";
        }
      o_ << "}\n\n";
    }
    if (!located_rows_.empty())
      process_image();
    o_ << "KARVON_API void config_init__(void) {\n";
    indent_ = 1;
    if (!prog_.fault_sites.empty())
      line("for (IecFaultSite &site : plc_fault_sites) site.logged = 0;");
    for (const Var *g : c.globals)
      init_var("", g, g->retain ? "IEC_BOOL{1}" : "0");
    for (const Resource &r : c.resources)
      line(r.name + "_init__();");
    if (!located_rows_.empty())
      line("io_attach(&plc_io_map);  // the outputs start as the initial values");
    o_ << "}\n\n";
    o_ << "KARVON_API void config_run__(uint32_t tick) {\n";
    if (reads_cycle_time_) {
      line("// Timers measure against the monotonic clock, sampled once per cycle.");
      line("LARGE_INTEGER count, frequency;");
      line("QueryPerformanceCounter(&count);");
      line("QueryPerformanceFrequency(&frequency);");
      line("const int64_t per_second = frequency.QuadPart > 0 ? frequency.QuadPart : 1;");
      line(
          "iec_cycle_ns = count.QuadPart / per_second * 1000000000 + count.QuadPart % per_second "
          "* 1000000000 / per_second;");
    }
    // The whole cycle sees one input image, and the outputs go out as the cycle left them.
    if (!located_rows_.empty())
      line("io_take_inputs();");
    for (const Resource &r : c.resources)
      line(r.name + "_run__(tick);");
    if (!located_rows_.empty())
      line("io_publish_outputs();");
    o_ << "}\n\n}  // extern \"C\"\n\n";
  }

  // The debug variable table and the variables file, row by row: each row's code is named by
  // its enumerator of include/karvon.h, and the file gives each row's type by name, after the
  // names of every enumeration a row holds.
  void debug_table() {
    o_ << "\n";
    o_ << "const VariableDescriptor dbgvardsc[] = {\n";
    std::vector<const Type *> enums;
    for (const Row &r : rows_)
      if (r.type->kind == TK::Enum && std::find(enums.begin(), enums.end(), r.type) == enums.end())
        enums.push_back(r.type);
    // An enumeration's names belong to the layout as well: reordering them changes what a
    // retained value means.
    for (const Type *e : enums) {
      std::string line = "enum " + e->name;
      for (const std::string &n : e->enumerators)
        line += " " + n;
      vars_ += line + "\n";
      layout_ += line + "\n";
    }
    for (size_t i = 0; i < rows_.size(); i++) {
      const Row &r = rows_[i];
      int slot = base_slot(r.type);
      o_ << "    {&" << r.cell << ", KARVON_TYPE_" << karvon_types[slot].name << "},\n";
      vars_ += std::to_string(i) + " " + r.path + " " + std::to_string(slot) + " " + r.type->name +
               (r.inner ? " inner" : "") + (r.at ? " at " + address_text(*r.at) : "") + "\n";
      layout_ += "row " + std::to_string(i) + " " + r.path + " " + std::to_string(slot) + " " +
                 r.type->name + (r.retain ? " retain\n" : "\n");
    }
    if (rows_.empty())
      o_ << "    {nullptr, KARVON_TYPE_UNHANDLED},\n";
    o_ << "};\n\nconst uint32_t dbgvardsc_count = " << (rows_.empty() ? 1 : rows_.size()) << ";\n";
    // The retain unit's plan: room for every row kept in the retain file, taken at each start.
    size_t retained =
        std::count_if(rows_.begin(), rows_.end(), [](const Row &r) { return r.retain; });
    retained = std::max<size_t>(retained, 1);
    o_ << "\nRetainedCell retain_plan_room[" << retained << "];\n";
    o_ << "const uint32_t retain_plan_room_count = " << retained << ";\n";
  }
};

}  // namespace

Output generate(const Program &program, const std::vector<SourceFile> &files, int units) {
  Generator g(program, files);
  Output out = g.run(units);
  out.header = wrap_lines(out.header);
  out.source = wrap_lines(out.source);
  for (std::string &u : out.units)
    u = wrap_lines(u);
  return out;
}

}  // namespace stc
