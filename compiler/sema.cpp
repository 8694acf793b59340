// The checker: resolves names and types, applies the implicit conversions IEC allows (widening
// within a family) and rejects the rest, and marks the places that can fault at run time.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "compiler/stc.h"

namespace stc {

namespace {

// Says whether a value of one type may stand where another is wanted with no written conversion.
// Integers must gain width: UINT to DINT passes (16 to 32 bits), UINT to INT does not (16 to 16).
// A signed type into an unsigned one matches no rule and ends in false at any width, because a
// negative value would have no place there.
bool widens(const Type *from, const Type *to) {
  if (from == to)
    return true;
  if (!is_elementary(from) || !is_elementary(to))
    return false;
  int wf = bit_width(from), wt = bit_width(to);
  if (is_signed(from) && is_signed(to))
    return wt > wf;
  if (is_unsigned_int(from) && is_integer(to))
    return wt > wf;
  // An integer goes into a real type where each of its values stays exact. REAL has a 24-bit
  // significand, enough for 16-bit integers but not for 32-bit ones; LREAL has 53 bits, enough for
  // 32 but not for 64. So INT to REAL passes, DINT to REAL is refused and DINT to LREAL passes.
  if (is_integer(from) && to->kind == TK::Real)
    return wf <= 16;
  if (is_integer(from) && to->kind == TK::Lreal)
    return wf <= 32;
  if (from->kind == TK::Real && to->kind == TK::Lreal)
    return true;
  // BOOL goes into a bit string of any width, a bit string into a wider one: BYTE to WORD passes,
  // WORD to BYTE does not. Bit strings and integers do not mix in either direction, even at equal
  // width.
  if ((is_bits(from) || from->kind == TK::Bool) && is_bits(to))
    return from->kind == TK::Bool || wt > wf;
  return false;
}

// Arrays and references are the same type when they are of the same shape, wherever each is
// written; every other type is one object.
bool same_type(const Type *a, const Type *b) {
  if (a == b)
    return true;
  if (!a || !b || a->kind != b->kind)
    return false;
  // Bounds count, not just length: an array over 0..9 and one over 1..10 are different types
  // although both hold ten elements. `multi` is compared too, so a two-dimensional array differs
  // from an array of arrays with the same bounds.
  if (a->kind == TK::Array)
    return a->low == b->low && a->high == b->high && a->multi == b->multi &&
           same_type(a->element, b->element);
  // The type of NULL has no element, so against a real reference type this comes out false through
  // the null check above. Code that accepts NULL must therefore test for null_type() itself, as
  // convert() and binary() do.
  return a->kind == TK::Ref && same_type(a->element, b->element);
}

// What an array of any dimensions holds, or the type itself.
Type *innermost(Type *t) {
  // Stops at a reference: an array of references to a block yields the reference, not the block.
  // The tests against holding block instances depend on that, since a reference to an instance
  // does not hold one. An unresolved name also ends the walk.
  while (t->kind == TK::Array)
    t = t->element;
  return t;
}

// How many indices an array takes in one bracket.
int dimensions(const Type *t) {
  // `multi` on an array says that its element is the next dimension of the same bracket. For
  // [1..2, 1..3] the outer array has it set and the inner one has not, giving 1 + 1 = 2; an array
  // of separately written arrays counts 1.
  return t->kind == TK::Array && t->multi ? 1 + dimensions(t->element) : 1;
}

// The type of NULL: a reference to nothing, which every reference takes.
Type *null_type() {
  // One shared object, so that `from == null_type()` can be a plain pointer comparison. Its
  // element stays null, which is how deref() refuses NULL^.
  static Type t = [] {
    Type n{};
    n.kind = TK::Ref;
    n.name = "NULL";
    return n;
  }();
  return &t;
}

// `v` is the literal as a signed 64-bit number. A literal above INT64_MAX would appear negative in
// it, so the caller says so with `big_unsigned` and just the two unsigned 64-bit types accept it.
// Types that are neither integer, bit string nor BOOL hold no integer literal.
bool fits(const Type *t, int64_t v, bool big_unsigned) {
  if (big_unsigned)
    return t->kind == TK::Ulint || t->kind == TK::Lword;
  switch (t->kind) {
    case TK::Sint: return v >= -128 && v <= 127;
    case TK::Int: return v >= -32768 && v <= 32767;
    case TK::Dint: return v >= INT32_MIN && v <= INT32_MAX;
    case TK::Lint: return true;
    case TK::Usint:
    case TK::Byte: return v >= 0 && v <= 255;
    case TK::Uint:
    case TK::Word: return v >= 0 && v <= 65535;
    case TK::Udint:
    case TK::Dword: return v >= 0 && v <= UINT32_MAX;
    case TK::Ulint:
    case TK::Lword: return v >= 0;
    case TK::Bool: return v == 0 || v == 1;
    default: return false;
  }
}

// The formal parameters of a standard function given `given` arguments, in order: its row's
// own, or K, IN0, IN1, ... for MUX and IN1, IN2, ... for the extensible ones.
std::vector<std::string> std_params(const StdFunction &f, size_t given) {
  std::vector<std::string> p;
  if (f.kind == Std::Mux || f.extensible) {
    if (f.kind == Std::Mux)
      p.push_back("K");
    // The numbering differs by one between the two families. MUX already has K at place 0, so with
    // four arguments i runs 1..3 and gives K, IN0, IN1, IN2; an extensible function with three
    // arguments gives IN1, IN2, IN3. The list is as long as the call, so minimum counts have to be
    // checked by the caller.
    for (size_t i = p.size(); i < given; i++)
      p.push_back("IN" + std::to_string(f.kind == Std::Mux ? i - 1 : i + 1));
    return p;
  }
  // A fixed parameter list is one string with the names parted by single spaces; `end + 1` steps
  // over the space, and past the end of the string after the last name, which ends the loop.
  std::string all = f.params;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(' ', at);
    if (end == std::string::npos)
      end = all.size();
    p.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return p;
}

// Walks the whole program once and writes what it finds into the tree: types, variables, callees,
// fault sites. The checking methods return the type of what they checked, or null when it has
// none, which in nearly all cases means an error was already reported. Callers pass null on
// silently, so one mistake does not set off a chain of messages. `want` arguments are hints for
// literals and enumerators; convert() does the enforcing.
class Checker {
 public:
  Checker(Program &p, Diagnostics &d, Arena &a) : prog_(p), diag_(d), arena_(a) {}

  // The order matters. Block types come first, because resolve() hands them out by name; then
  // structures and aliases, then the variables of each POU, then globals, and externals once both
  // sides have resolved types. Bodies follow, since they use the declarations of other POUs, and
  // configurations come last.
  void run() {
    for (Pou *p : prog_.pous)
      if (p->kind == PouKind::Block) {
        p->block_type = arena_.type(TK::Block);
        p->block_type->name = p->name;
        p->block_type->pou = p;
        add_enable(p);
      }
    for (Type *t : prog_.type_order)
      resolve_type_fields(t);
    // An entry still of kind Void is a name standing for another type. It is replaced in the table
    // by the type it names, so later lookups, such as the one for a qualified enumerator, meet the
    // real type.
    for (auto &[name, t] : prog_.types)
      if (t->kind == TK::Void)
        t = resolve(t);
    for (Pou *p : prog_.pous)
      declare(p);
    for (auto &c : prog_.configs)
      configuration_globals(*c);
    resolve_externals();
    for (Pou *p : prog_.pous)
      if (!p->builtin)
        body(p);
    for (auto &c : prog_.configs)
      configuration(*c);
    if (prog_.configs.size() > 1)
      diag_.error(prog_.configs[1]->loc, "only one CONFIGURATION per PLC");
  }

 private:
  Program &prog_;
  Diagnostics &diag_;
  Arena &arena_;
  // The POU whose body is being checked, null at all other times. While it is null lookup() finds
  // no variable, so a name in an initial value can be an enumerator or a constant global but not
  // another variable of the POU.
  Pou *pou_ = nullptr;
  // Number of loops around the current statement. IF and CASE leave it alone, so EXIT inside an IF
  // inside a loop is accepted; zero means there is no loop to leave.
  int loops_ = 0;
  std::string target_;  // the variable a fault of the current statement is reported under
  // The globals of all configurations and resources in one flat list, in order of declaration.
  // resolve_externals() searches it, and so does expr() for constants named outside a body.
  std::vector<Var *> globals_;

  // Returns normally until the diagnostics are full, then throws. A caller must therefore leave
  // its own path after reporting if it cannot go on, and must also bear being unwound in the
  // middle of a check.
  void error(Loc at, const std::string &m) {
    diag_.error(at, m);
    if (diag_.full())
      throw TooManyErrors{};
  }

  // Kind Void marks a type known just by its name. A resolved array or reference has its element
  // replaced in place; fields of a structure are not entered, so a structure with a reference to
  // itself does not recurse here. Callers must store the returned pointer, as the placeholder
  // itself is not changed.
  Type *resolve(Type *t) {
    if (t->kind != TK::Void) {
      if (t->kind == TK::Array || t->kind == TK::Ref)
        t->element = resolve(t->element);
      return t;
    }
    Loc at = t->loc;
    auto it = prog_.types.find(t->name);
    // The comparison with `t` stops a name whose table entry is this very placeholder from
    // resolving to itself without end; such a name goes on to the POU search and is reported as
    // unknown.
    if (it != prog_.types.end() && it->second != t)
      return resolve(it->second);
    if (Pou *p = prog_.find_pou(t->name)) {
      if (p->kind == PouKind::Block) {
        p->used = true;
        return p->block_type;
      }
      error(at, "'" + t->name + "' is not a type");
      // DINT stands in after the error, so that callers always get a usable type and the rest of
      // the declaration is still checked.
      return elementary(TK::Dint);
    }
    error(at, "unknown type '" + t->name + "'");
    return elementary(TK::Dint);
  }

  // Resolves field types in place and checks the initial values written in the type itself. A
  // field's type must be resolved before innermost(), holds() and the initial value checks look at
  // it. An enumeration has just its initial value to check.
  void resolve_type_fields(Type *t) {
    if (t->kind == TK::Enum && t->enum_init)
      constant_init(t->enum_init, t);
    if (t->kind != TK::Struct)
      return;
    std::set<std::string> seen;
    for (Field &f : t->fields) {
      f.type = resolve(f.type);
      if (innermost(f.type)->kind == TK::Block)
        error(f.loc, "a structure field cannot be a function block instance");
      else if (holds(f.type, t))
        error(f.loc, "structure " + t->name + " contains itself");
      if (!seen.insert(f.name).second)
        error(f.loc, "duplicate field '" + f.name + "'");
      if (f.init && f.type->kind == TK::Array)
        array_init(f.init, f.type, f.name);
      else if (f.init)
        element_init(f.init, f.type);
    }
  }

  // Whether a value of type `t` holds the structure `s` (a reference only points to one); the
  // field types may not be resolved yet, so names are followed too.
  bool holds(Type *t, const Type *s, int depth = 0) {
    if (t->kind == TK::Void) {
      auto it = prog_.types.find(t->name);
      t = it == prog_.types.end() ? nullptr : it->second;
    }
    // The depth limit answers "yes" rather than "no". When A has a field of type B and B holds
    // itself, the search for A would circle in B for ever; after 64 levels it is taken as a cycle
    // and reported. A name that is not in the type table gives no type and so holds nothing.
    if (!t || depth > 64)
      return t != nullptr;
    if (t == s)
      return true;
    if (t->kind == TK::Array)
      return holds(t->element, s, depth + 1);
    if (t->kind == TK::Struct)
      for (Field &f : t->fields)
        if (holds(f.type, s, depth + 1))
          return true;
    return false;
  }

  // Gives each function block an EN input that starts TRUE and an ENO output, ahead of its own
  // variables. As they are ordinary entries of `vars`, a call passes them through the same code as
  // declared parameters, and a block that declares an EN of its own is reported by declare() as
  // having a duplicate. Both variables share one initial value expression.
  void add_enable(Pou *p) {
    Var *en = arena_.var();
    en->name = "EN";
    en->type = elementary(TK::Bool);
    en->section = Section::Input;
    en->init = arena_.expr(EK::Bool, p->loc);
    en->init->ival = 1;
    en->loc = p->loc;
    Var *eno = arena_.var();
    *eno = *en;
    eno->name = "ENO";
    eno->section = Section::Output;
    eno->init = en->init;
    p->vars.insert(p->vars.begin(), {en, eno});
  }

  // Programs, blocks and tasks are exported under their own names, beside the library's; the
  // library keeps the prefixes KARVON_ and IEC_ for its own.
  void exported_name(const std::string &n, Loc at) {
    // rfind with position 0 can match at the start alone, so this is a prefix test: a name with
    // IEC_ in its middle passes.
    if (n.rfind("KARVON_", 0) == 0 || n.rfind("IEC_", 0) == 0)
      error(at, "'" + n + "' is a name of the library (KARVON_ and IEC_ are its prefixes)");
  }

  // Resolves the variable types of one POU and applies the rules that depend on the kind of POU
  // and the section. It runs before bodies are checked and with no current POU set. Most errors do
  // not stop the loop, so a declaration may collect several.
  void declare(Pou *p) {
    if (p->kind != PouKind::Function && !p->standard)
      exported_name(p->name, p->loc);
    if (p->kind == PouKind::Function) {
      p->result = resolve(p->result);
      if (!is_elementary(p->result) && p->result->kind != TK::Enum)
        error(p->loc, "a function returns an elementary or enumeration type");
      Var *r = arena_.var();
      r->name = p->name;
      r->type = p->result;
      r->section = Section::Output;
      r->loc = p->loc;
      // The result becomes an output named like the function and must stay the first variable:
      // call() tells it from real outputs by `vars.front()`. Being in `vars`, it also makes a
      // parameter or local with the function's name a duplicate.
      p->vars.insert(p->vars.begin(), r);
    }
    std::set<std::string> seen;
    for (Var *v : p->vars) {
      v->type = resolve(v->type);
      if (!seen.insert(v->name).second)
        error(v->loc, "duplicate variable '" + v->name + "'");
      if (Type *inner = innermost(v->type); inner->kind == TK::Block) {
        if (p->kind == PouKind::Function && v->section != Section::InOut)
          error(v->loc, "a function cannot hold a function block instance");
        // `p` holds `inner`, so if `inner` in turn holds `p`, directly or further down, an
        // instance would have endless size. With A holding a B and B holding an A, declaring A
        // asks contains(B, A) and gets true. An in-out is exempt because it stands for the
        // caller's instance.
        if (v->section != Section::InOut && contains(inner->pou, p))
          error(v->loc, "function block '" + p->name + "' contains itself");
        if (v->init)
          error(v->init->loc, "a function block instance has no initial value");
        if (v->section == Section::Input || v->section == Section::Output)
          error(v->loc, "a function block instance is passed as VAR_IN_OUT, not copied");
      }
      if (p->kind == PouKind::Function && v->section == Section::Input && !is_elementary(v->type) &&
          v->type->kind != TK::Enum && v->type->kind != TK::Ref)
        error(v->loc,
              "a function's VAR_INPUT takes elementary, enumeration and reference "
              "types: pass a " +
                  type_name(v->type) + " as VAR_IN_OUT");
      if (v->type->kind == TK::Ref && v->init)
        error(v->init->loc, "a reference starts as NULL: assign REF() in the body");
      // The first variable is the result, whose type was already checked above against the same
      // rule.
      if (p->kind == PouKind::Function && v != p->vars.front() && v->section == Section::Output &&
          !is_elementary(v->type) && v->type->kind != TK::Enum)
        error(v->loc, "a function's VAR_OUTPUT takes elementary and enumeration types");
      if (v->section == Section::External && v->init)
        error(v->init->loc, "VAR_EXTERNAL takes its initial value from the global");
      if (v->init && v->section != Section::External)
        var_init(v);
      // Of a POU's variables, those in the VAR section of a program alone may have an address;
      // globals are checked by global_decl().
      if (v->at.area)
        located(v, p->kind == PouKind::Program && v->section == Section::Var);
    }
  }

  // ---- located variables ----
  // A program's own variable or a global, of an elementary type as wide as its address.
  void located(const Var *v, bool allowed_here) {
    const Address &a = v->at;
    if (!allowed_here)
      error(a.loc, "a located variable belongs in a program's VAR or in VAR_GLOBAL");
    if (v->constant)
      error(a.loc, "a located variable cannot be CONSTANT");
    // A STRING has no place in the width comparison below, so the check ends here. The two errors
    // before this one let it go on.
    if (v->type->kind == TK::String) {
      error(a.loc, "a located variable cannot be a STRING");
      return;
    }
    if (!is_elementary(v->type)) {
      error(a.loc, "a located variable is of an elementary type, not " + type_name(v->type));
      return;
    }
    // An address of size X is a single bit, any other a number of bytes. The type must match
    // exactly: a two-byte address gives 8 * 2 = 16 bits, which suits INT, UINT and WORD but not
    // DINT or BYTE.
    int bits = a.size == 'X' ? 1 : 8 * static_cast<int>(address_width(a.size));
    if (bit_width(v->type) != bits)
      error(a.loc, a.text + " holds " + (bits == 1 ? "one bit" : std::to_string(bits) + " bits") +
                       ", not " + type_name(v->type));
  }

  // One located variable as it appears in the running configuration, with the name used for it in
  // messages. Two instances of a program give two bindings with the same `var` and different
  // paths.
  struct Binding {
    const Var *var;
    std::string path;
  };

  // Every located variable of the configuration as it is bound: each global once, each program
  // variable once per instance of its program.
  std::vector<Binding> bindings(const Configuration &c) {
    std::vector<Binding> out;
    auto globals = [&](const std::vector<Var *> &vars) {
      for (const Var *v : vars)
        if (v->at.area)
          out.push_back({v, v->path});
    };
    globals(c.globals);
    for (const Resource &r : c.resources) {
      globals(r.globals);
      // `in.pou` is filled by configuration() before this is called, and stays null for an
      // instance whose program was not found; such an instance was already reported and adds
      // nothing.
      for (const Instance &in : r.instances)
        if (in.pou)
          for (const Var *v : in.pou->vars)
            if (v->at.area && v->section == Section::Var)
              out.push_back({v, in.name + "." + v->name});
    }
    return out;
  }

  // Two variables on the same input are two readers of it. On an output, or in memory, each
  // would be a copy of its own that the program writes apart, and only one of them could reach
  // the image: so every output and memory address is bound once. Ranges of different sizes
  // that overlap (%IW1 and %IB2) would split one value between two variables: never.
  void check_bindings(const Configuration &c) {
    std::vector<Binding> all = bindings(c);
    for (size_t i = 0; i < all.size(); i++) {
      const Address &a = all[i].var->at;
      // Each binding is compared with the earlier ones alone, so a pair is met once and the
      // message lands on the later variable. The `break` further down keeps it to one message per
      // binding.
      for (size_t j = 0; j < i; j++) {
        const Address &b = all[j].var->at;
        // Offsets and widths are in bytes, and a range ends before offset + width. Width 2 at
        // offset 2 covers bytes 2 and 3, so a binding at offset 4 is apart (2 + 2 <= 4) while one
        // at offset 3 overlaps. Different areas do not meet at all.
        if (a.area != b.area || a.offset + address_width(a.size) <= b.offset ||
            b.offset + address_width(b.size) <= a.offset)
          continue;
        if (a.size == 'X' && b.size == 'X' && a.bit != b.bit)
          continue;  // other bits of one byte
        if (a.size == b.size && a.area == 'I')
          continue;
        if (a.size == b.size)
          error(a.loc, a.text + " is bound twice: " + all[j].path + " and " + all[i].path);
        else
          error(a.loc,
                a.text + " of " + all[i].path + " overlaps " + b.text + " of " + all[j].path);
        break;
      }
    }
  }

  // Whether block `outer` holds an instance of `inner`, directly or through its blocks; the
  // declarations are walked before their types are resolved, so names are followed too.
  bool contains(Pou *outer, Pou *inner, int depth = 0) {
    if (outer == inner)
      return true;
    // Reached when the cycle does not pass through `inner`, which the first test would have
    // caught. Without the limit such a cycle would recurse without end.
    if (depth > 64)
      return true;  // deeper than any program nests: a cycle
    for (Var *v : outer->vars) {
      if (v->section == Section::InOut)
        continue;  // the caller's instance, not one of its own
      Pou *b = nullptr;
      Type *t = innermost(v->type);
      if (t->kind == TK::Block)
        b = t->pou;
      else if (t->kind == TK::Void)
        if (Pou *named = prog_.find_pou(t->name); named && named->kind == PouKind::Block)
          b = named;
      if (b && contains(b, inner, depth + 1))
        return true;
    }
    return false;
  }

  // Picks the check by the shape of the type. Initial value lists arrive as call expressions whose
  // text is a bracket: "[" for array elements, "(" for structure fields. A bracket list for
  // anything but an array is refused here, so element_init() does not have to know it.
  void var_init(Var *v) {
    if (v->type->kind == TK::Array) {
      array_init(v->init, v->type, v->name);
      return;
    }
    if (v->init->kind == EK::Call && v->init->text == "[") {
      error(v->init->loc, "'" + v->name + "' is not an array");
      return;
    }
    element_init(v->init, v->type);
  }

  // [1, 2, 3(0)]: the elements in order, those of every dimension one after the other.
  void array_init(Expr *init, Type *t, const std::string &name) {
    if (init->kind != EK::Call || init->text != "[") {
      error(init->loc, "an array is initialised with a list in brackets");
      return;
    }
    Type *element = t;
    int64_t n = 1;
    // Multiplies the lengths of the dimensions written in one bracket and leaves `element` at what
    // the array holds. For [0..2, 0..3] that is 3, then 4, so n = 12. The dimension without
    // `multi` is the last, even if its element is again an array.
    for (; element->kind == TK::Array; element = element->element) {
      n *= element->high - element->low + 1;
      if (!element->multi) {
        element = element->element;
        break;
      }
    }
    // Too many values are an error; fewer are accepted without a message.
    if (static_cast<int64_t>(init->args.size()) > n)
      error(init->loc, "more initial values than the array has elements");
    if (element->kind == TK::Array || innermost(element)->kind == TK::Block) {
      error(init->loc, "'" + name + "' holds arrays or blocks: give its elements no list");
      return;
    }
    for (Expr *e : init->args)
      element_init(e, element);
  }

  // One value, or a structure's fields by name.
  void element_init(Expr *e, Type *t) {
    bool fields = e->kind == EK::Call && e->text == "(";
    if (t->kind == TK::Ref) {
      error(e->loc, "a reference starts as NULL: assign REF() in the body");
      return;
    }
    if (t->kind != TK::Struct) {
      if (fields)
        error(e->loc, "field initial values for a " + type_name(t));
      else
        constant_init(e, t);
      return;
    }
    if (!fields) {
      error(e->loc, "a structure is initialised with its fields: (NAME := value, ...)");
      return;
    }
    for (size_t i = 0; i < e->args.size(); i++) {
      const Field *f = nullptr;
      for (const Field &g : t->fields)
        if (g.name == e->arg_names[i])
          f = &g;
      if (!f) {
        error(e->arg_locs[i], "structure " + t->name + " has no field '" + e->arg_names[i] + "'");
        continue;
      }
      // Looks back over the earlier names, so a repeated field is reported at its second place.
      // The value is checked all the same.
      for (size_t j = 0; j < i; j++)
        if (e->arg_names[j] == e->arg_names[i])
          error(e->arg_locs[i], "field '" + e->arg_names[i] + "' given twice");
      if (f->type->kind == TK::Array)
        array_init(e->args[i], f->type, f->name);
      else
        element_init(e->args[i], f->type);
    }
  }

  void constant_init(Expr *e, Type *t) {
    // expr() has to run before is_constant(): it links names to their variables and turns bare
    // enumerator names into enumerators, and is_constant() relies on both. If it gives no type,
    // convert() accepts silently.
    Type *got = expr(e, t);
    if (!is_constant(e))
      error(e->loc, "initial value must be a constant");
    convert(e, got, t);
  }

  // A name is constant if its variable is declared so and its own initial value is constant in
  // turn. Operators pass the question to their operands. Calls, members, elements and references
  // are not constant, even when all they contain is.
  bool is_constant(Expr *e) {
    switch (e->kind) {
      case EK::Int:
      case EK::Real:
      case EK::Bool:
      case EK::Str:
      case EK::Time:
      case EK::Enumerator: return true;
      case EK::Name: return e->var && e->var->constant && e->var->init && is_constant(e->var->init);
      case EK::Unary: return is_constant(e->args[0]);
      case EK::Binary: return is_constant(e->args[0]) && is_constant(e->args[1]);
      default: return false;
    }
  }

  // ---- configuration ----
  void global_decl(Var *v, const std::string &cname, const std::string &path) {
    v->type = resolve(v->type);
    v->cname = cname;
    v->path = path;
    if (innermost(v->type)->kind == TK::Block)
      error(v->loc, "a global cannot be a function block instance");
    // The search must come before push_back, or the variable would find itself. As the list is
    // shared, two resources cannot both declare a global of the same name, nor can a resource
    // reuse one of the configuration.
    for (Var *g : globals_)
      if (g->name == v->name)
        error(v->loc, "duplicate global '" + v->name + "'");
    globals_.push_back(v);
    if (v->init)
      var_init(v);
    if (v->at.area)
      located(v, true);
  }

  void configuration_globals(Configuration &c) {
    // A configuration global V gets the cname CONFIG__V and the path V; in resource R it gets R__V
    // and R.V. The path is what binding messages show.
    for (Var *v : c.globals)
      global_decl(v, "CONFIG__" + v->name, v->name);
    for (Resource &r : c.resources)
      for (Var *v : r.globals)
        global_decl(v, r.name + "__" + v->name, r.name + "." + v->name);
  }

  // VAR_EXTERNAL of every POU names one of the globals.
  void resolve_externals() {
    for (Pou *p : prog_.pous)
      for (Var *v : p->vars)
        if (v->section == Section::External) {
          // Links each external to its global. An external left without one stays null, and expr()
          // then returns no type for it silently, since the error has been given here.
          for (Var *g : globals_)
            if (g->name == v->name)
              v->global = g;
          if (!v->global)
            error(v->loc, "no global '" + v->name + "' for VAR_EXTERNAL");
          else if (v->global->type != v->type)
            error(v->loc, "VAR_EXTERNAL '" + v->name + "' is " + type_name(v->type) +
                              ", the global is " + type_name(v->global->type));
          else if (v->global->constant && !v->constant)
            error(v->loc, "global '" + v->name + "' is CONSTANT: declare it VAR_EXTERNAL CONSTANT");
        }
  }

  void configuration(Configuration &c) {
    std::set<std::string> names;
    for (Resource &r : c.resources) {
      if (!names.insert(r.name).second)
        error(r.loc, "duplicate resource '" + r.name + "'");
      std::set<std::string> tasks;
      for (Task &t : r.tasks) {
        if (!tasks.insert(t.name).second)
          error(t.loc, "duplicate task '" + t.name + "'");
        exported_name(t.name, t.loc);
      }
      std::set<std::string> inst;
      for (Instance &in : r.instances) {
        if (!inst.insert(in.name).second)
          error(in.loc, "duplicate program instance '" + in.name + "'");
        Pou *p = prog_.find_pou(in.type);
        if (!p || p->kind != PouKind::Program) {
          error(in.loc, "'" + in.type + "' is not a PROGRAM");
        } else {
          in.pou = p;
        }
        // An instance without a task is allowed. One with a task marks it, so that tasks without
        // programs can be told apart after all instances of the resource have been seen.
        if (!in.task.empty()) {
          bool found = false;
          for (Task &t : r.tasks)
            if (t.name == in.task) {
              t.has_programs = true;
              found = true;
            }
          if (!found)
            error(in.loc, "unknown task '" + in.task + "'");
        }
      }
      for (Task &t : r.tasks)
        if (!t.has_programs)
          error(t.loc, "task '" + t.name + "' runs no program");
    }
    // Has to follow the loop above, because bindings() reads the `pou` that the loop stores in
    // each instance.
    check_bindings(c);
  }

  // ---- bodies ----
  void body(Pou *p) {
    pou_ = p;
    block(p->body);
    pou_ = nullptr;
    // The callees of `p` are known just now, as call() records them during the body. A cycle shows
    // at whichever of its functions is checked last: if F calls G and G calls F, F finds nothing
    // because G has no entries yet, then G finds F, which reaches G, and G is reported.
    if (p->kind == PouKind::Function)
      for (Pou *callee : calls_[p])
        if (calls(callee, p, 0))
          error(p->loc, "function '" + p->name + "' calls itself");
  }

  // Functions each function calls, for refusing recursion (the stack of the PLC thread is not
  // the place to find out).
  std::map<Pou *, std::set<Pou *>> calls_;
  bool calls(Pou *from, Pou *to, int depth) {
    if (from == to)
      return true;
    // Ends the walk when it circles among functions that do not lead to `to`. Such a cycle is left
    // to the check of its own functions, so the answer here is no.
    if (depth > 64)
      return false;
    for (Pou *c : calls_[from])
      if (calls(c, to, depth + 1))
        return true;
    return false;
  }

  void block(Block &b) {
    for (Stmt *s : b)
      statement(s);
  }

  Var *lookup(const std::string &n) { return pou_ ? pou_->find(n) : nullptr; }

  // The variable a statement writes, by name, for the fault messages.
  static std::string root_name(Expr *e) {
    while (e->kind == EK::Member || e->kind == EK::Index || e->kind == EK::Bit ||
           e->kind == EK::Deref)
      e = e->args[0];
    return e->kind == EK::Name ? e->text : std::string();
  }

  // Checks one statement and those inside it. For assignments and calls it first sets `target_`,
  // because division, conversion and BCD sites made deeper down put that name into their text.
  void statement(Stmt *s) {
    switch (s->kind) {
      case SK::Assign: {
        target_ = root_name(s->target);
        s->fault_name = target_;
        // The target comes before the value, since its type is the hint for literals and bare
        // enumerators on the right.
        Type *lt = lvalue(s->target);
        Type *rt = expr(s->value, lt);
        if (lt && rt) {
          if (innermost(lt)->kind == TK::Block)
            error(s->loc, "cannot assign a function block instance");
          else
            convert(s->value, rt, lt);
        }
        break;
      }
      case SK::Call:
        target_ = s->value->instance ? root_name(s->value->instance) : s->value->text;
        s->fault_name = target_;
        call(s->value, true, nullptr);
        break;
      case SK::If:
        for (size_t i = 0; i < s->conditions.size(); i++) {
          condition(s->conditions[i]);
          block(s->branches[i]);
        }
        block(s->otherwise);
        break;
      case SK::Case: {
        Type *sel = expr(s->value, nullptr);
        if (sel && !is_integer(sel) && !is_bits(sel) && sel->kind != TK::Enum) {
          error(s->value->loc, "CASE selector must be an integer, bit string or enumeration, not " +
                                   type_name(sel));
          // With no selector type case_label() leaves out its comparisons, so one wrong selector
          // is reported once and not again for each label. The labels and branches are still
          // checked.
          sel = nullptr;
        }
        std::vector<std::pair<int64_t, int64_t>> taken;  // the values labels so far cover
        for (size_t i = 0; i < s->labels.size(); i++) {
          for (CaseLabel &l : s->labels[i]) {
            case_label(l.low, sel);
            if (l.high)
              case_label(l.high, sel);
            int64_t lo = 0, hi = 0;
            // Labels whose value cannot be worked out here are left out of the overlap test. That
            // includes constant expressions such as 1 + 1, which is_constant() accepts but
            // constant_value() does not compute.
            if (!label_value(l.low, lo) || (l.high && !label_value(l.high, hi)))
              continue;
            if (!l.high)
              hi = lo;
            if (hi < lo) {
              error(l.low->loc,
                    "CASE range " + std::to_string(lo) + ".." + std::to_string(hi) + " is empty");
              continue;
            }
            // Two closed ranges meet when each starts no later than the other ends. After 1..5 the
            // label 4..8 gives 4 <= 5 and 1 <= 8, and the message names the first common value,
            // max(4, 1) = 4. A single label is a range with equal ends.
            for (auto &[a, b] : taken)
              if (lo <= b && a <= hi) {
                error(l.low->loc,
                      "CASE label " + std::to_string(std::max(lo, a)) + " appears twice");
                break;
              }
            taken.push_back({lo, hi});
          }
          block(s->branches[i]);
        }
        block(s->otherwise);
        break;
      }
      case SK::For: {
        target_ = s->target->text;
        Type *cv = lvalue(s->target);
        if (cv && !is_integer(cv)) {
          error(s->target->loc, "FOR control variable must be an integer, not " + type_name(cv));
          cv = nullptr;
        }
        // Start, end and step are each converted to the type of the control variable, so a literal
        // that does not fit is caught here. The step may be absent.
        for (Expr *e : {s->value, s->to, s->by})
          if (e) {
            Type *t = expr(e, cv);
            if (cv && t)
              convert(e, t, cv);
          }
        // Catches a step written as the literal 0. A step held in a variable or named constant is
        // not looked into.
        if (s->by && s->by->kind == EK::Int && s->by->ival == 0)
          error(s->by->loc, "FOR step must not be zero");
        loops_++;
        block(s->body);
        loops_--;
        break;
      }
      case SK::While:
      case SK::Repeat:
        condition(s->value);
        loops_++;
        block(s->body);
        loops_--;
        break;
      case SK::Exit:
        if (loops_ == 0)
          error(s->loc, "EXIT outside a loop");
        break;
      case SK::Continue:
        if (loops_ == 0)
          error(s->loc, "CONTINUE outside a loop");
        break;
      case SK::Return: break;
    }
  }

  // An enumerator counts by its position in the enumeration, so labels of an enumeration go
  // through the same overlap test as numbers.
  static bool label_value(Expr *e, int64_t &v) {
    if (e->kind == EK::Enumerator) {
      v = static_cast<int64_t>(e->ival);
      return true;
    }
    return constant_value(e, v);
  }

  void condition(Expr *e) {
    Type *t = expr(e, elementary(TK::Bool));
    if (t && t->kind != TK::Bool)
      error(e->loc, "condition must be BOOL, not " + type_name(t));
  }

  void case_label(Expr *e, Type *sel) {
    Type *t = expr(e, sel);
    if (!t || !sel)
      return;
    if (!is_constant(e)) {
      error(e->loc, "CASE label must be a constant");
      return;
    }
    if (t == sel)
      return;
    // A plain literal takes the selector's type with a range check: 300 for a USINT selector is
    // refused. A label with a type of its own must have exactly the selector's type; here even a
    // widening such as an INT constant for a DINT selector is an error.
    if (e->untyped && e->kind == EK::Int && (is_integer(sel) || is_bits(sel))) {
      convert(e, t, sel);
      return;
    }
    error(e->loc,
          "CASE label of type " + type_name(t) + " for a selector of type " + type_name(sel));
  }

  // ---- lvalues ----
  Type *lvalue(Expr *e) {
    if (e->kind == EK::Name) {
      Var *v = lookup(e->text);
      if (!v) {
        expr(e, nullptr);
        return nullptr;
      }
      e->var = v;
      e->type = v->type;
      if (v->constant)
        error(e->loc, "cannot assign to constant '" + v->name + "'");
      else if (v->section == Section::Input)
        error(e->loc, "cannot assign to input '" + v->name + "'");
      return v->type;
    }
    if (e->kind == EK::Member) {
      Type *base = lvalue_base(e->args[0]);
      if (!base)
        return nullptr;
      Type *t = member(e, base);
      // From outside, the inputs of a block instance alone may be assigned. member() also accepts
      // outputs and internal variables, which may be read, so the section needs this second look.
      if (t && base->kind == TK::Block) {
        Var *field = base->pou->find(e->text);
        if (field && field->section != Section::Input)
          error(e->loc, "'" + e->text + "' of '" + base->name + "' is not an input");
      }
      return t;
    }
    if (e->kind == EK::Index) {
      Type *base = lvalue_base(e->args[0]);
      return base ? index(e, base) : nullptr;
    }
    if (e->kind == EK::Bit) {  // a store of the whole word: it must be one that may be stored
      Type *base = lvalue(e->args[0]);
      return base ? bit(e, base) : nullptr;
    }
    if (e->kind == EK::Deref) {  // the reference is read, what it refers to is written
      Type *base = expr(e->args[0], nullptr);
      return base ? deref(e, base) : nullptr;
    }
    error(e->loc, "cannot assign to this expression");
    return nullptr;
  }

  // The record an assigned member or element belongs to: a variable is written into, so a
  // constant one is refused here too.
  Type *lvalue_base(Expr *e) {
    if (e->kind == EK::Name) {
      Type *t = expr(e, nullptr);
      if (t && e->var && e->var->constant)
        error(e->loc, "cannot assign to constant '" + e->var->name + "'");
      return t;
    }
    return lvalue(e);
  }

  // Finds a field of a structure or a variable of a block instance and records its type on the
  // expression. Of a block, temporaries are treated as if they did not exist, and in-outs are
  // refused because they stand for the caller's variables during a call.
  Type *member(Expr *e, Type *base) {
    if (base->kind == TK::Struct) {
      for (Field &f : base->fields)
        if (f.name == e->text)
          return e->type = f.type;
      error(e->loc, "structure " + base->name + " has no field '" + e->text + "'");
      return nullptr;
    }
    if (base->kind == TK::Block) {
      Var *v = base->pou->find(e->text);
      if (v && v->section == Section::InOut) {
        error(e->loc,
              "VAR_IN_OUT '" + e->text + "' of " + base->name + " is reached only inside it");
        return nullptr;
      }
      if (!v || v->section == Section::Temp) {
        error(e->loc, "function block " + base->name + " has no variable '" + e->text + "'");
        return nullptr;
      }
      return e->type = v->type;
    }
    if (is_integer(base) || is_bits(base))
      error(e->loc, "a bit is named by its number (.3 or .%X3), not by '" + e->text + "'");
    else
      error(e->loc, "'.' applied to " + type_name(base));
    return nullptr;
  }

  Type *index(Expr *e, Type *base) {
    if (base->kind != TK::Array) {
      error(e->loc, "'[' applied to " + type_name(base));
      return nullptr;
    }
    // Compares the indices written in the bracket with the dimensions declared in one: one index
    // on a [1..2, 1..3] array is refused, as 1 differs from 2. A count of zero leaves the test
    // out.
    if (e->dims > 0 && e->dims != dimensions(base)) {
      int n = dimensions(base);
      error(e->loc, type_name(base) + " takes " + std::to_string(n) +
                        (n == 1 ? " index" : " indices") + ", given " + std::to_string(e->dims));
      return nullptr;
    }
    Expr *ix = e->args[1];
    Type *it = expr(ix, elementary(TK::Dint));
    if (it && !is_integer(it)) {
      error(ix->loc, "array index must be an integer, not " + type_name(it));
      return nullptr;
    }
    int64_t v = 0;
    // An index known now is checked against the bounds now and gets no fault site. Any other gets
    // a site for the check at run time. The type returned is one level down, so indexing the outer
    // dimension of a two-dimensional array yields the inner array.
    if (constant_value(ix, v)) {
      if (v < base->low || v > base->high)
        error(ix->loc, "index " + std::to_string(v) + " is outside " + std::to_string(base->low) +
                           ".." + std::to_string(base->high));
    } else {
      e->site = site(e->loc, root_name(e) + " index out of range");
    }
    return e->type = base->element;
  }

  // w.3: one bit of an integer or a bit string, numbered from 0 at the lowest.
  Type *bit(Expr *e, Type *base) {
    if (!is_integer(base) && !is_bits(base)) {
      error(e->loc, "bit access on " + type_name(base) + ", not an integer or bit string");
      return nullptr;
    }
    int width = bit_width(base);
    // The bit number is part of the program text, so it is settled here and needs no site. A BYTE
    // is 8 wide: bits 0 to 7 pass and 8 is refused.
    if (e->ival >= static_cast<uint64_t>(width)) {
      error(e->loc, "bit " + std::to_string(e->ival) + " is outside " + type_name(base) + " (0.." +
                        std::to_string(width - 1) + ")");
      return nullptr;
    }
    return e->type = elementary(TK::Bool);
  }

  // r^: what a reference refers to; a null one is a fault of its site.
  Type *deref(Expr *e, Type *base) {
    if (base->kind != TK::Ref || !base->element) {
      error(e->loc, "'^' applied to " + type_name(base) + ", not a reference");
      return nullptr;
    }
    e->site = site(e->loc, "null reference " + root_name(e));
    return e->type = base->element;
  }

  // REF(x): a reference to a variable that lives as long as the program, never to a
  // temporary (its cell is gone after the call) nor to a constant (it would be written).
  Type *reference(Expr *e) {
    Expr *a = e->args[0];
    if (a->kind != EK::Name && a->kind != EK::Member && a->kind != EK::Index &&
        a->kind != EK::Deref) {
      error(a->loc, "REF() takes a variable, not an expression");
      return nullptr;
    }
    Type *t = expr(a, nullptr);
    if (!t)
      return nullptr;
    Expr *root = a;
    // Dereferences are not followed. In r^.x the root is then no name, and the tests below do not
    // apply, because what r refers to is not tied to the section r was declared in.
    while (root->kind == EK::Member || root->kind == EK::Index)
      root = root->args[0];
    if (root->kind == EK::Name && root->var) {
      Var *v = root->var;
      // In a function every variable but an external is refused, as its variables last just for
      // the call. Elsewhere temporaries and in-outs are refused.
      if (v->section == Section::Temp || v->section == Section::InOut ||
          (pou_ && pou_->kind == PouKind::Function && v->section != Section::External)) {
        error(a->loc, "REF() of '" + v->name + "', a temporary: it ends with its call");
        return nullptr;
      }
      if (v->constant) {
        error(a->loc, "REF() of constant '" + v->name + "'");
        return nullptr;
      }
    }
    // Each REF() makes a new type object, so two references to the same type are rarely the same
    // pointer. same_type() compares them by what they refer to for this reason.
    Type *r = arena_.type(TK::Ref);
    r->element = t;
    return e->type = r;
  }

  // Adds a text to the program's list and returns its index, which the expression keeps in `site`.
  // An expression checked twice adds two texts and keeps the later index.
  int site(Loc at, const std::string &what) {
    std::string pou = pou_ ? pou_->name : "?";
    prog_.fault_sites.push_back(pou + ": " + what + " at line " + std::to_string(at.line));
    return static_cast<int>(prog_.fault_sites.size()) - 1;
  }

  // A divisor that is a constant other than 0 cannot fault: no site for it.
  static bool constant_divisor(Expr *e) {
    int64_t v = 0;
    return constant_value(e, v) && v != 0;
  }

  static bool constant_value(Expr *e, int64_t &v) {
    if (e->kind == EK::Int) {
      // A negative literal keeps its magnitude in `ival` and a "-" as text. Subtracting from 0 in
      // unsigned arithmetic wraps to the right bit pattern, so a magnitude of 5 becomes -5, and
      // 9223372036854775808 becomes INT64_MIN without signed overflow.
      v = e->text == "-" ? static_cast<int64_t>(0 - e->ival) : static_cast<int64_t>(e->ival);
      return true;
    }
    // A named constant is worth what its initial value is, followed through further constants. An
    // external is left out, as its value comes from the global. When the answer is false `v` is
    // left as it was.
    if (e->kind == EK::Name && e->var && e->var->constant && e->var->init &&
        e->var->section != Section::External)
      return constant_value(e->var->init, v);
    return false;
  }

  // ---- expressions ----
  // Conversion of a checked expression to the type its place wants.
  bool convert(Expr *e, Type *from, Type *to) {
    // A missing type means the mistake is already known, so it counts as converted and no second
    // message is given.
    if (!from || !to || same_type(from, to))
      return true;
    if (from == null_type() && to->kind == TK::Ref)
      return true;
    if (e->untyped) {
      if (e->kind == EK::Int && (is_integer(to) || is_bits(to))) {
        int64_t v = 0;
        // Marks a positive literal beyond the signed range, which constant_value() would turn into
        // a negative number. fits() then looks at the flag in place of the value.
        bool big = e->ival > static_cast<uint64_t>(INT64_MAX) && e->text != "-";
        constant_value(e, v);
        if (!fits(to, v, big)) {
          error(e->loc, "literal " + std::string(e->text == "-" ? "-" : "") +
                            std::to_string(e->ival) + " is out of range for " + type_name(to));
          return false;
        }
        // The literal keeps its value and changes its type. A 5 that expr() called LINT becomes
        // INT in an INT place, while 40000 is refused there, being above 32767.
        e->type = to;
        return true;
      }
      if ((e->kind == EK::Int || e->kind == EK::Real) && is_real(to)) {
        if (e->kind == EK::Real && to->kind == TK::Real &&
            std::fabs(e->rval) > 3.4028234663852886e38) {
          error(e->loc, "literal is out of range for REAL");
          return false;
        }
        e->type = to;
        return true;
      }
      // An expression of literals only: takes the type its place wants; a remainder stays one
      // of integers.
      bool mod = (e->kind == EK::Binary && e->op == Op::Mod) ||
                 (e->kind == EK::Call && e->std && e->std->op == Op::Mod);
      if (mod && is_real(to)) {
        error(e->loc, "MOD takes integers, not " + type_name(to));
        return false;
      }
      // Integer expressions made of literals may become integers, bit strings or reals, real ones
      // just reals. Only the type of this node changes; its operands keep theirs.
      if (e->kind != EK::Int && e->kind != EK::Real &&
          ((is_integer(from) && (is_integer(to) || is_bits(to) || is_real(to))) ||
           (is_real(from) && is_real(to)))) {
        e->type = to;
        return true;
      }
      // The literals 0 and 1 may stand for FALSE and TRUE. A 2 falls through to widens(), which
      // has no way from LINT to BOOL, and is reported as a mismatch.
      if (e->kind == EK::Int && to->kind == TK::Bool && e->ival <= 1 && e->text != "-") {
        e->type = to;
        return true;
      }
    }
    // Typed expressions get here. The expression keeps its own type even when it widens, so `type`
    // may be narrower than the place it stands in.
    if (widens(from, to))
      return true;
    error(e->loc, "type mismatch: cannot convert " + type_name(from) + " to " + type_name(to));
    return false;
  }

  Type *literal_type(Expr *e, Type *fallback) {
    if (e->lit_type) {
      e->type = e->lit_type;
      if (e->kind == EK::Int && !convert_literal(e))
        return e->type;
      return e->type;
    }
    e->untyped = true;
    return e->type = fallback;
  }
  bool convert_literal(Expr *e) {
    Type *t = e->lit_type;
    // A literal with a written type borrows the range check that convert() applies to untyped
    // ones: it is marked untyped for the length of the call. INT#40000 is thus refused. The mark
    // is taken off afterwards, or the literal could still adapt to other types.
    e->untyped = true;
    bool ok = convert(e, elementary(TK::Lint), t);
    e->untyped = false;
    e->type = t;
    return ok;
  }

  // Determines the type of an expression and fills in what later steps need, at times changing its
  // kind. The result may differ from `want`; whoever needs a match calls convert() afterwards.
  Type *expr(Expr *e, Type *want) {
    switch (e->kind) {
      case EK::Int:
        // An integer written with a real type, such as REAL#5, is turned into a real literal for
        // good, its sign taken from the text. A later check then sees a real.
        if (e->lit_type && is_real(e->lit_type)) {
          e->kind = EK::Real;
          e->rval = e->text == "-" ? -static_cast<double>(e->ival) : static_cast<double>(e->ival);
          return e->type = e->lit_type;
        }
        if (e->lit_type && !is_integer(e->lit_type) && !is_bits(e->lit_type) &&
            e->lit_type->kind != TK::Bool) {
          error(e->loc, "an integer is not a " + type_name(e->lit_type) + " literal");
          return e->type = e->lit_type;
        }
        if (e->lit_type) {
          convert_literal(e);
          return e->type;
        }
        e->untyped = true;
        // A plain integer literal starts as LINT, or as ULINT when it is above INT64_MAX, and
        // stays untyped so that its place can narrow it.
        return e->type = (e->ival > static_cast<uint64_t>(INT64_MAX) && e->text != "-")
                             ? elementary(TK::Ulint)
                             : elementary(TK::Lint);
      case EK::Real:
        if (e->lit_type && !is_real(e->lit_type)) {
          error(e->loc, "a real is not a " + type_name(e->lit_type) + " literal");
          return e->type = e->lit_type;
        }
        if (e->lit_type && e->lit_type->kind == TK::Real &&
            std::fabs(e->rval) > 3.4028234663852886e38)
          error(e->loc, "literal is out of range for REAL");
        return literal_type(e, elementary(TK::Lreal));
      case EK::Bool:
        if (e->lit_type && e->lit_type->kind != TK::Bool) {
          error(e->loc, "TRUE and FALSE are BOOL literals");
        }
        return e->type = elementary(TK::Bool);
      case EK::Str: return e->type = elementary(TK::String);
      case EK::Time: return e->type = e->lit_type;
      case EK::Enumerator: return enumerator(e, want);
      case EK::Name: {
        // Names are tried in a fixed order: a variable of the POU, NULL, an enumerator, and
        // outside a body a constant global. So a variable hides an enumerator of the same name. In
        // a body a global is reached through VAR_EXTERNAL, not by its bare name.
        Var *v = lookup(e->text);
        if (v) {
          if (v->section == Section::External && !v->global)
            return nullptr;
          e->var = v;
          return e->type = v->type;
        }
        if (!pou_ && !e->arg_names.empty())
          return nullptr;
        // NULL is a name like any other where the program declares one (a variable, an
        // enumerator where its enumeration is wanted).
        if (e->text == "NULL" && !(want && want->kind == TK::Enum)) {
          e->kind = EK::Null;
          return e->type = null_type();
        }
        // A bare enumerator: of the wanted enumeration if it has one by that name.
        if (find_enumerator(e, want))
          return e->type;
        if (pou_ == nullptr) {
          for (Var *g : globals_)
            if (g->name == e->text && g->constant) {
              e->var = g;
              return e->type = g->type;
            }
        }
        error(e->loc, "undeclared variable '" + e->text + "'");
        return nullptr;
      }
      case EK::Member: {
        Type *base = expr(e->args[0], nullptr);
        return base ? member(e, base) : nullptr;
      }
      case EK::Index: {
        Type *base = expr(e->args[0], nullptr);
        return base ? index(e, base) : nullptr;
      }
      case EK::Bit: {
        Type *base = expr(e->args[0], nullptr);
        return base ? bit(e, base) : nullptr;
      }
      case EK::Deref: {
        Type *base = expr(e->args[0], nullptr);
        return base ? deref(e, base) : nullptr;
      }
      case EK::Null: return e->type = null_type();
      case EK::Unary: return unary(e, want);
      case EK::Binary: return binary(e, want);
      case EK::Call: return call(e, false, want);
    }
    return nullptr;
  }

  // The wanted enumeration goes first, then all others in declaration order, and the first match
  // wins. When two enumerations both have RED, the place decides; without a hint it is the earlier
  // one. A match rewrites the name into an enumerator with its position as value.
  bool find_enumerator(Expr *e, Type *want) {
    auto match = [&](Type *t) {
      if (!t || t->kind != TK::Enum)
        return false;
      for (size_t i = 0; i < t->enumerators.size(); i++)
        if (t->enumerators[i] == e->text) {
          e->kind = EK::Enumerator;
          e->ival = i;
          e->type = e->lit_type = t;
          return true;
        }
      return false;
    };
    if (match(want))
      return true;
    for (Type *t : prog_.type_order)
      if (match(t))
        return true;
    return false;
  }

  Type *enumerator(Expr *e, Type *want) {
    (void)want;
    auto it = prog_.types.find(e->arg_names[0]);
    if (it == prog_.types.end() || it->second->kind != TK::Enum) {
      error(e->loc, "unknown enumeration '" + e->arg_names[0] + "'");
      return nullptr;
    }
    Type *t = it->second;
    for (size_t i = 0; i < t->enumerators.size(); i++)
      if (t->enumerators[i] == e->text) {
        e->ival = i;
        return e->type = e->lit_type = t;
      }
    error(e->loc, "enumeration " + t->name + " has no value '" + e->text + "'");
    return nullptr;
  }

  Type *unary(Expr *e, Type *want) {
    Type *t = expr(e->args[0], want);
    if (!t)
      return nullptr;
    if (e->op == Op::Not) {
      if (t->kind != TK::Bool && !is_bits(t)) {
        error(e->loc, "NOT takes BOOL or a bit string, not " + type_name(t));
        return nullptr;
      }
      return e->type = t;
    }
    // An unsigned operand is refused, as its negative has no place in its type. Minus on a literal
    // stays untyped, so the result can still adapt to its place.
    if (!is_signed(t) && !is_real(t) && t->kind != TK::Time) {
      error(e->loc, "'-' takes a signed integer, a real or TIME, not " + type_name(t));
      return nullptr;
    }
    e->untyped = e->args[0]->untyped;
    return e->type = t;
  }

  // The common type of two operands: the wider where one widens to the other; a literal takes
  // the other operand's type.
  Type *unify(Expr *e, Expr *a, Type *ta, Expr *b, Type *tb) {
    if (ta == tb) {
      e->untyped = a->untyped && b->untyped;
      return ta;
    }
    // In x + 5 with x an INT, the 5 becomes an INT and the result is INT. A literal does not pull
    // the other operand to a wider type; if it does not fit, that is an error.
    if (a->untyped && !b->untyped)
      return convert(a, ta, tb) ? tb : nullptr;
    if (b->untyped && !a->untyped)
      return convert(b, tb, ta) ? ta : nullptr;
    if (a->untyped && b->untyped) {
      // Two literals of different types meet in LREAL if either is real: 1 + 2.5 makes both LREAL.
      // The result stays untyped and may still become REAL.
      Type *r = (is_real(ta) || is_real(tb)) ? elementary(TK::Lreal) : ta;
      convert(a, ta, r);
      convert(b, tb, r);
      e->untyped = true;
      return r;
    }
    // INT with DINT gives DINT, and UINT with DINT also DINT. UINT with INT fails both ways, being
    // equally wide, and ends in the error below. The narrower operand is not retyped here.
    if (widens(ta, tb))
      return tb;
    if (widens(tb, ta))
      return ta;
    error(e->loc, "type mismatch: " + type_name(ta) + " " + e->text + " " + type_name(tb));
    return nullptr;
  }

  Type *binary(Expr *e, Type *want) {
    Op op = e->op;
    const std::string &spelling = e->text;
    bool compare = is_comparison(op);
    bool logic = is_logic(op);
    // The place of a comparison wants BOOL, which says nothing about its operands, so they get no
    // hint from it. The second then takes the first one's type as hint, which lets a bare
    // enumerator on the right find its enumeration.
    Type *hint = compare ? nullptr : want;
    Type *ta = expr(e->args[0], hint);
    Type *tb = expr(e->args[1], hint ? hint : ta);
    // A literal-only first operand was checked before the second was known, so it is checked again
    // with that type as hint. In SQRT(2.0) = r with r a REAL, the first pass gives LREAL and the
    // second REAL. Checking an expression twice must therefore be harmless.
    if (ta && !hint && e->args[1]->untyped == false && e->args[0]->untyped && tb)
      ta = expr(e->args[0], tb);
    if (!ta || !tb)
      return nullptr;
    // The result of a power has the type of its base, which is why the exponent is not unified
    // with it. A literal base leaves the result untyped, so 2 ** n can go into a REAL.
    if (op == Op::Pow) {
      if (!is_numeric(ta) || !is_numeric(tb)) {
        error(e->loc, "'**' takes numbers");
        return nullptr;
      }
      if (!is_real(ta) && !e->args[0]->untyped) {
        error(e->args[0]->loc, "'**' takes a REAL or LREAL base, not " + type_name(ta));
        return nullptr;
      }
      if (e->args[0]->untyped) {  // a literal base takes the real type its place wants
        ta = want && is_real(want) ? want : elementary(TK::Lreal);
        convert(e->args[0], e->args[0]->type, ta);
        e->untyped = true;
      }
      if (e->args[1]->untyped && e->args[1]->kind == EK::Int)
        convert(e->args[1], tb, elementary(TK::Lint));
      return e->type = ta;
    }
    // Time arithmetic.
    bool time_a =
        ta->kind == TK::Time || ta->kind == TK::Date || ta->kind == TK::Tod || ta->kind == TK::Dt;
    // The time must be on the left. TIME, TOD and DT take a TIME added or subtracted and keep
    // their type; DATE does not. Two equal types subtracted give a TIME, and a TIME may be
    // multiplied or divided by a number.
    if (!compare && time_a) {
      if ((op == Op::Add || op == Op::Sub) && tb->kind == TK::Time && ta->kind != TK::Date)
        return e->type = ta;
      if (op == Op::Sub && ta == tb)
        return e->type = elementary(TK::Time);
      if ((op == Op::Mul || op == Op::Div) && ta->kind == TK::Time &&
          (is_integer(tb) || is_real(tb))) {
        // Just an integer divisor that may be zero needs a site; a real divisor gets none.
        if (op == Op::Div && !is_real(tb) && !constant_divisor(e->args[1]))
          e->site = site(e->loc, "division by zero in " + target_);
        return e->type = ta;
      }
      error(e->loc, "type mismatch: " + type_name(ta) + " " + spelling + " " + type_name(tb));
      return nullptr;
    }
    // References must be handled before unify(), which compares types by pointer and would reject
    // two references of the same shape written in different places.
    if (ta->kind == TK::Ref || tb->kind == TK::Ref) {
      bool same = ta == null_type() || tb == null_type() || same_type(ta, tb);
      if (!same || (op != Op::Eq && op != Op::Ne)) {
        error(e->loc, "type mismatch: " + type_name(ta) + " " + spelling + " " + type_name(tb) +
                          " (references compare with = and <> only)");
        return nullptr;
      }
      e->lit_type = ta;
      return e->type = elementary(TK::Bool);
    }
    Type *t = unify(e, e->args[0], ta, e->args[1], tb);
    if (!t)
      return nullptr;
    if (compare) {
      if (t->kind == TK::Struct || t->kind == TK::Array || t->kind == TK::Block) {
        error(e->loc, "cannot compare " + type_name(t));
        return nullptr;
      }
      if (t->kind == TK::Bool && op != Op::Eq && op != Op::Ne) {
        error(e->loc, "BOOL values are compared with = and <> only");
        return nullptr;
      }
      // For 1 < 2 unify() has marked the result untyped, but a BOOL from a comparison is no
      // literal and must not adapt to its place.
      e->untyped = false;
      e->lit_type = t;  // the operands' common type
      return e->type = elementary(TK::Bool);
    }
    if (logic) {
      if (e->untyped && is_integer(t))  // literals only: bit strings once their place is known
        return e->type = t;
      if (t->kind != TK::Bool && !is_bits(t)) {
        error(e->loc, spelling + " takes BOOL or bit strings, not " + type_name(t));
        return nullptr;
      }
      return e->type = t;
    }
    if (op == Op::Mod) {
      // The result of MOD on literals stays untyped, and convert() knows it by its operator to
      // keep it out of real places.
      if (!is_integer(t) && !(e->untyped && t->kind == TK::Lint)) {
        error(e->loc, "MOD takes integers, not " + type_name(t));
        return nullptr;
      }
      if (!constant_divisor(e->args[1]))
        e->site = site(e->loc, "division by zero in " + target_);
      return e->type = t;
    }
    if (!is_numeric(t)) {
      error(e->loc, "'" + spelling + "' takes numbers, not " + type_name(t));
      return nullptr;
    }
    if (op == Op::Div && is_integer(t) && !constant_divisor(e->args[1]))
      e->site = site(e->loc, "division by zero in " + target_);
    return e->type = t;
  }

  // ---- calls ----
  // Puts named arguments into the order of `params`; false after an error.
  bool order_args(Expr *e, const std::vector<std::string> &params, const std::string &what) {
    bool any_named = false;
    for (const std::string &n : e->arg_names)
      any_named = any_named || !n.empty();
    if (!any_named) {
      if (e->args.size() != params.size()) {
        error(e->loc, what + " takes " + std::to_string(params.size()) + " argument" +
                          (params.size() == 1 ? "" : "s") + ", given " +
                          std::to_string(e->args.size()));
        return false;
      }
      return true;
    }
    std::vector<Expr *> ordered(params.size(), nullptr);
    for (size_t i = 0; i < e->args.size(); i++) {
      const std::string &n = e->arg_names[i];
      size_t k = 0;
      if (n.empty()) {
        // A positional argument takes the parameter at its own position and a named one the place
        // of its name. With parameters A, B, C the call (1, C := 3, B := 2) becomes 1, 2, 3. A
        // name that is not found runs k to the end, as does a position beyond the list.
        k = i;
      } else {
        while (k < params.size() && params[k] != n)
          k++;
      }
      if (k >= params.size()) {
        error(e->arg_locs.empty() ? e->args[i]->loc : e->arg_locs[i],
              what + " has no parameter '" + n + "'");
        return false;
      }
      if (ordered[k]) {
        error(e->args[i]->loc, "parameter '" + params[k] + "' given twice");
        return false;
      }
      ordered[k] = e->args[i];
    }
    for (size_t k = 0; k < params.size(); k++)
      if (!ordered[k]) {
        error(e->loc, what + " is missing parameter '" + params[k] + "'");
        return false;
      }
    e->args = ordered;
    // With the names emptied the call counts as positional, so a second check of it finds the
    // arguments in order and has nothing to move.
    e->arg_names.assign(params.size(), "");
    return true;
  }

  // Tries in turn an instance given by an expression, an instance variable of that name, a
  // declared function and a standard function. A declared function thus hides a standard one of
  // the same name. `statement` says whether the call stands alone, which block calls must.
  Type *call(Expr *e, bool statement, Type *want) {
    const std::string &n = e->text;
    if (e->instance) {  // conveyors[i](...), r^(...)
      Type *t = expr(e->instance, nullptr);
      if (!t)
        return nullptr;
      if (t->kind != TK::Block) {
        error(e->loc, "only a function block instance is called, not " + type_name(t));
        return nullptr;
      }
      if (e->instance->kind == EK::Member) {
        error(e->loc, "the instance '" + e->instance->text + "' of " +
                          e->instance->args[0]->type->name + " is called by its own block");
        return nullptr;
      }
      if (!statement) {
        error(e->loc, "a function block call is a statement, not a value");
        return nullptr;
      }
      block_call(e, t->pou);
      return e->type = elementary(TK::Bool);
    }
    if (Var *v = lookup(n); v && v->type->kind == TK::Block) {
      e->var = v;
      if (!statement) {
        error(e->loc, "a function block call is a statement, not a value");
        return nullptr;
      }
      block_call(e, v->type->pou);
      return e->type = elementary(TK::Bool);
    }
    if (Pou *p = prog_.find_pou(n)) {
      if (p->kind != PouKind::Function) {
        error(e->loc, "'" + n + "' is not a function; call an instance of it");
        return nullptr;
      }
      if (e->callee == p && e->type)
        return e->type;  // checked before: its outputs are already moved out of the arguments
      p->used = true;
      e->callee = p;
      // The record body() uses to find recursion. It is made for each declared function called
      // inside a body, before the arguments are checked.
      if (pou_)
        calls_[pou_].insert(p);
      // Inputs and in-outs are given in declaration order or by name; outputs only by name
      // with '=>'. The result is the first variable and no parameter.
      std::vector<std::string> params;
      std::vector<Var *> inputs;
      for (Var *v : p->vars)
        if (v->section == Section::Input || v->section == Section::InOut) {
          params.push_back(v->name);
          inputs.push_back(v);
        }
      bool ok = true;
      // Moves the outputs out of the argument list, leaving inputs and in-outs. `i` advances just
      // past arguments that stay: from (A := 1, Q => x, B := 2) the second is removed and B slides
      // into its place, to be looked at next.
      for (size_t i = 0; i < e->args.size();) {
        Var *param = e->arg_names[i].empty() ? nullptr : p->find(e->arg_names[i]);
        bool output = param && param != p->vars.front() && param->section == Section::Output;
        Loc at = e->arg_locs.empty() ? e->args[i]->loc : e->arg_locs[i];
        if (!e->arg_out[i] && !output) {
          i++;
          continue;
        }
        if (!output) {
          error(at, "function " + n + " has no output '" + e->arg_names[i] + "'");
          ok = false;
        } else if (!e->arg_out[i]) {
          error(at, "'" + param->name + "' is an output of " + n + ": use '=>'");
          ok = false;
        } else {
          for (Var *given : e->out_params)
            if (given == param) {
              error(at, "parameter '" + param->name + "' given twice");
              ok = false;
            }
          Type *t = lvalue(e->args[i]);
          // The value flows from the output to the target, so the output's type must widen to the
          // target's: an INT output may go to a DINT variable, not the reverse.
          if (t && !widens(param->type, t)) {
            error(e->args[i]->loc, "type mismatch: cannot convert " + type_name(param->type) +
                                       " to " + type_name(t));
            ok = false;
          }
          e->out_params.push_back(param);
          e->out_targets.push_back(e->args[i]);
        }
        // The lists about arguments run in parallel and have to be shortened together, or names
        // and values would no longer match. `arg_locs` may be empty, in which case the argument's
        // own place serves for messages.
        e->args.erase(e->args.begin() + static_cast<std::ptrdiff_t>(i));
        e->arg_names.erase(e->arg_names.begin() + static_cast<std::ptrdiff_t>(i));
        e->arg_out.erase(e->arg_out.begin() + static_cast<std::ptrdiff_t>(i));
        if (!e->arg_locs.empty())
          e->arg_locs.erase(e->arg_locs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (!ok || !order_args(e, params, "function " + n))
        return nullptr;
      // After order_args() argument i belongs to inputs[i], as `params` and `inputs` were built
      // together. An in-out needs a writable variable of exactly its type, because the function
      // reads and writes through it: an INT variable for a DINT in-out is refused although INT
      // widens to DINT.
      for (size_t i = 0; i < inputs.size(); i++) {
        if (inputs[i]->section == Section::InOut) {
          Type *t = lvalue(e->args[i]);
          if (t && !same_type(t, inputs[i]->type))
            error(e->args[i]->loc, "VAR_IN_OUT '" + inputs[i]->name + "' needs a " +
                                       type_name(inputs[i]->type) + " variable");
          continue;
        }
        Type *t = expr(e->args[i], inputs[i]->type);
        if (t)
          convert(e->args[i], t, inputs[i]->type);
      }
      return e->type = p->result;
    }
    const StdFunction *f = standard_function(n);
    if (!f) {
      error(e->loc, "unknown function '" + n + "'");
      return nullptr;
    }
    e->std = f;
    return standard(e, *f, want);
  }

  // Parameters are given by name, in any order. Inputs and outputs may be left out; in-outs may
  // not, as they have nothing to stand for without a caller's variable. An error skips to the next
  // parameter, so one call can report several.
  void block_call(Expr *e, Pou *b) {
    for (size_t i = 0; i < e->args.size(); i++) {
      const std::string &pn = e->arg_names[i];
      if (pn.empty()) {
        error(e->args[i]->loc, "function block parameters are given by name");
        continue;
      }
      Var *param = b->find(pn);
      if (!param || (param->section != Section::Input && param->section != Section::Output &&
                     param->section != Section::InOut)) {
        error(e->arg_locs[i], "function block " + b->name + " has no parameter '" + pn + "'");
        continue;
      }
      for (size_t j = 0; j < i; j++)
        if (e->arg_names[j] == pn)
          error(e->arg_locs[i], "parameter '" + pn + "' given twice");
      if (e->arg_out[i]) {
        if (param->section != Section::Output) {
          error(e->arg_locs[i], "'" + pn + "' is not an output of " + b->name);
          continue;
        }
        Type *t = lvalue(e->args[i]);
        if (t && !same_type(param->type, t) && !widens(param->type, t))
          error(e->args[i]->loc,
                "type mismatch: cannot convert " + type_name(param->type) + " to " + type_name(t));
      } else {
        if (param->section == Section::Output) {
          error(e->arg_locs[i], "'" + pn + "' is an output of " + b->name + ": use '=>'");
          continue;
        }
        if (param->section == Section::InOut) {
          Type *t = lvalue(e->args[i]);
          if (t && !same_type(t, param->type))
            error(e->args[i]->loc,
                  "VAR_IN_OUT '" + pn + "' needs a " + type_name(param->type) + " variable");
          continue;
        }
        Type *t = expr(e->args[i], param->type);
        if (t)
          convert(e->args[i], t, param->type);
      }
    }
    // Searches the names as written, so an in-out that was given wrongly above is not also
    // reported as missing.
    for (Var *v : b->vars)
      if (v->section == Section::InOut) {
        bool given = false;
        for (const std::string &pn : e->arg_names)
          given = given || pn == v->name;
        if (!given)
          error(e->loc, "missing VAR_IN_OUT parameter '" + v->name + "' of " + b->name);
      }
  }

  Type *elementary_of_conversion(const std::string &name, Loc at) {
    Type *t = elementary_named(name);
    if (!t)
      error(at, "unknown type '" + name + "' in conversion");
    return t;
  }

  // BCD pairs each unsigned integer with the bit string of its width; the short forms
  // (BCD_TO_UINT, UINT_TO_BCD) name the integer only, the typed ones (WORD_BCD_TO_UINT,
  // UINT_TO_BCD_WORD) the bit string too, which must then be the integer's own.
  // `bits_name` is that bit string with a trailing '_' or empty.
  Type *bcd(Expr *e, Type *arg, bool decode, std::string number, std::string bits_name) {
    static const std::pair<const char *, const char *> pairs[] = {
        {"USINT", "BYTE"}, {"UINT", "WORD"}, {"UDINT", "DWORD"}, {"ULINT", "LWORD"}};
    const std::string &n = e->text;
    // TO_BCD names no integer, so it is taken from the argument. This needs an argument with an
    // unsigned type of its own; for a literal the number stays empty and is refused below.
    if (number.empty() && !decode && !e->args[0]->untyped && is_unsigned_int(arg))
      number = type_name(arg);  // TO_BCD: the integer's own type
    if (!bits_name.empty() && bits_name.back() == '_')
      bits_name.pop_back();
    const char *bits = nullptr;
    for (const auto &p : pairs)
      if (number == p.first)
        bits = p.second;
    if (!bits) {
      error(e->loc, n + ": BCD converts USINT, UINT, UDINT or ULINT, not " + number);
      return nullptr;
    }
    if (!bits_name.empty() && bits_name != bits) {
      error(e->loc, n + ": the BCD form of " + number + " is a " + bits);
      return nullptr;
    }
    Type *num = elementary_named(number), *bit = elementary_named(bits);
    // Decoding goes from the bit string to the integer, encoding the other way. The argument may
    // widen to `from`, so a BYTE is accepted where BCD_TO_UINT wants a WORD.
    Type *from = decode ? bit : num, *to = decode ? num : bit;
    if (!convert(e->args[0], arg, from))
      return nullptr;
    if (e->args[0]->untyped)
      e->args[0]->type = from;
    e->lit_type = from;
    // From here on all spellings are one operation: the direction and width follow from the source
    // type in `lit_type` and the result type. The site is for a bad digit when decoding and for a
    // value too large when encoding.
    e->std = &kBcd;
    e->site =
        site(e->loc, (decode ? "invalid BCD digit in " : "value too large for BCD in ") + target_);
    return e->type = to;
  }

  // A real beyond the range of the integer it converts to is an error in IEC: the result stops
  // at the end of the range and the site logs once.
  int range_site(Expr *e, Type *to) {
    return site(e->loc, "value out of range for " + type_name(to) + " in " + target_);
  }

  // Checks a call of a standard function and returns its result type. The common part orders the
  // arguments and types them without a hint; the switch then applies the rules of each family and
  // settles the literals.
  Type *standard(Expr *e, const StdFunction &f, Type *want) {
    Std k = f.kind;
    Op op = f.op;
    const std::string &n = e->text;
    for (size_t i = 0; i < e->arg_out.size(); i++)
      if (e->arg_out[i]) {
        error(e->args[i]->loc, n + " has no outputs");
        return nullptr;
      }
    // std_params() makes the list as long as the call, so order_args() cannot notice too few
    // arguments for these functions. The minimum is tested here and for MUX below.
    if (f.extensible && e->args.size() < 2) {
      error(e->loc, n + " takes at least 2 arguments");
      return nullptr;
    }
    if (k == Std::Mux && e->args.size() < 2) {
      error(e->loc, "MUX takes a selector and at least 1 input");
      return nullptr;
    }
    if (!order_args(e, std_params(f, e->args.size()), n))
      return nullptr;
    // REF() must go before the loop that types the arguments, as reference() checks the argument
    // itself and wants to see its form first.
    if (k == Std::Ref)
      return reference(e);
    std::vector<Type *> t(e->args.size(), nullptr);
    for (size_t i = 0; i < e->args.size(); i++) {
      t[i] = expr(e->args[i], nullptr);
      if (!t[i])
        return nullptr;
    }
    // Selection and arithmetic over literals only stay untyped, as an operator would.
    if (k == Std::Arith || k == Std::MaxMin || k == Std::Limit || k == Std::Sel || k == Std::Mux ||
        k == Std::Move) {
      bool all = true;
      // The selector of SEL and MUX does not shape the result, so a variable selector still leaves
      // a choice between literals untyped.
      for (size_t i = (k == Std::Sel || k == Std::Mux) ? 1 : 0; i < e->args.size(); i++)
        all = all && e->args[i]->untyped;
      e->untyped = all;
    }
    auto all_same = [&](size_t from) -> Type * {
      // A common type of the arguments from `from` on, as for an operator.
      Type *r = t[from];
      Expr *re = e->args[from];
      for (size_t i = from + 1; i < t.size(); i++) {
        // unify() marks its result on the expression it is given; a temporary takes that mark, so
        // the one already set on the call is not overwritten. It also lends the function's name
        // and the argument's place to the message.
        Expr tmp;
        tmp.text = n;
        tmp.loc = e->args[i]->loc;
        Type *u = unify(&tmp, re, r, e->args[i], t[i]);
        if (!u)
          return nullptr;
        r = u;
        re = tmp.untyped ? re : e->args[i];
      }
      // The type may have grown along the way: SINT, INT, DINT gives SINT, then INT, then DINT.
      // This second pass holds every argument, early ones included, against the final type and
      // retypes the literals among them.
      for (size_t i = from; i < t.size(); i++)
        if (!convert(e->args[i], e->args[i]->type, r))
          return nullptr;
      return r;
    };
    auto need = [&](size_t i, bool ok, const char *what) {
      if (!ok)
        error(e->args[i]->loc, n + " takes " + what + ", not " + type_name(t[i]));
      return ok;
    };
    auto integer_arg = [&](size_t i) {
      if (e->args[i]->untyped && e->args[i]->kind == EK::Int)
        return convert(e->args[i], t[i], elementary(TK::Lint));
      return need(i, is_integer(t[i]), "an integer");
    };
    auto string_arg = [&](size_t i) { return need(i, t[i]->kind == TK::String, "a STRING"); };
    // A literal of its own takes the real type its place wants (SQRT(2.0) into a REAL is a
    // REAL), LREAL where the place says nothing.
    Type *wanted_real = want && is_real(want) ? want : elementary(TK::Lreal);
    auto real_arg = [&](size_t i) {
      if (e->args[i]->untyped) {
        Type *r = wanted_real;
        convert(e->args[i], t[i], r);
        // `t[i]` has to follow the literal's new type, since SQRT and EXPT return it as their
        // result type.
        t[i] = r;
        return true;
      }
      return need(i, is_real(t[i]), "a REAL or LREAL");
    };
    switch (k) {
      case Std::Math:
        e->untyped = e->args[0]->untyped;
        return real_arg(0) ? e->type = t[0] : nullptr;
      case Std::Abs:
        if (e->args[0]->untyped) {
          bool integer = is_integer(t[0]);
          // A literal integer takes the integer type its place wants, else DINT in place of the
          // LINT that literals start with. convert() checks that it fits.
          Type *to =
              integer ? (want && is_integer(want) ? want : elementary(TK::Dint)) : wanted_real;
          if (!convert(e->args[0], t[0], to))
            return nullptr;
          t[0] = e->args[0]->type;
          e->untyped = true;
        }
        return need(0, is_numeric(t[0]), "a number") ? e->type = t[0] : nullptr;
      case Std::Expt:
        e->untyped = e->args[0]->untyped;
        if (!real_arg(0) || !need(1, is_numeric(t[1]), "a number"))
          return nullptr;
        if (e->args[1]->untyped)
          convert(e->args[1], t[1],
                  e->args[1]->kind == EK::Int ? elementary(TK::Lint) : elementary(TK::Lreal));
        return e->type = t[0];
      case Std::Arith: {
        Type *r = all_same(0);
        if (!r)
          return nullptr;
        // The functions add and subtract TIME with TIME alone. Scaling a TIME by a number fails in
        // all_same(), which finds no common type for the two.
        bool time_sum = r->kind == TK::Time && (op == Op::Add || op == Op::Sub);
        if ((!is_numeric(r) && !time_sum) || (op == Op::Mod && !is_integer(r))) {
          error(e->loc,
                n + " takes " + (op == Op::Mod ? "integers" : "numbers") + ", not " + type_name(r));
          return nullptr;
        }
        if ((op == Op::Div || op == Op::Mod) && is_integer(r) && !constant_divisor(e->args[1]))
          e->site = site(e->loc, "division by zero in " + target_);
        return e->type = r;
      }
      case Std::Move: return e->type = t[0];
      case Std::Shift:
        // An untyped integer is LINT at this point and so no bit string; the value to be shifted
        // needs a type of its own, as in WORD#1. The distance may be a plain literal and becomes
        // LINT.
        if (!need(0, is_bits(t[0]), "a bit string") || !integer_arg(1))
          return nullptr;
        return e->type = t[0];
      case Std::Logic: {
        Type *r = all_same(0);
        if (!r)
          return nullptr;
        if (r->kind != TK::Bool && !is_bits(r)) {
          error(e->loc, n + " takes BOOL or bit strings, not " + type_name(r));
          return nullptr;
        }
        return e->type = r;
      }
      case Std::Not:
        return need(0, t[0]->kind == TK::Bool || is_bits(t[0]), "BOOL or a bit string")
                   ? e->type = t[0]
                   : nullptr;
      case Std::Sel: {
        if (!need(0, t[0]->kind == TK::Bool, "a BOOL selector"))
          return nullptr;
        Type *r = all_same(1);
        return r ? e->type = r : nullptr;
      }
      case Std::MaxMin:
      case Std::Limit: {
        Type *r = all_same(0);
        if (r && (r->kind == TK::Struct || r->kind == TK::Array || r->kind == TK::Block ||
                  r->kind == TK::String)) {
          error(e->loc,
                n + " takes numbers, bit strings, times and enumerations, not " + type_name(r));
          return nullptr;
        }
        return r ? e->type = r : nullptr;
      }
      case Std::Mux: {
        if (!integer_arg(0))
          return nullptr;
        Type *r = all_same(1);
        return r ? e->type = r : nullptr;
      }
      case Std::Compare: {
        Type *r = all_same(0);
        if (!r)
          return nullptr;
        e->lit_type = r;
        return e->type = elementary(TK::Bool);
      }
      case Std::Len: return string_arg(0) ? e->type = elementary(TK::Int) : nullptr;
      case Std::Left:
      case Std::Right:
        return string_arg(0) && integer_arg(1) ? e->type = elementary(TK::String) : nullptr;
      case Std::Mid:
      case Std::Delete:
        return string_arg(0) && integer_arg(1) && integer_arg(2) ? e->type = elementary(TK::String)
                                                                 : nullptr;
      case Std::Insert:
        return string_arg(0) && string_arg(1) && integer_arg(2) ? e->type = elementary(TK::String)
                                                                : nullptr;
      case Std::Replace:
        return string_arg(0) && string_arg(1) && integer_arg(2) && integer_arg(3)
                   ? e->type = elementary(TK::String)
                   : nullptr;
      case Std::Find:
        return string_arg(0) && string_arg(1) ? e->type = elementary(TK::Int) : nullptr;
      case Std::Concat: {
        for (size_t i = 0; i < t.size(); i++)
          if (!string_arg(i))
            return nullptr;
        return e->type = elementary(TK::String);
      }
      case Std::Trunc: {
        if (!real_arg(0))
          return nullptr;
        // The name carries the target: plain TRUNC gives DINT, and from TRUNC_INT the first six
        // characters are cut, leaving INT.
        Type *to =
            n == "TRUNC" ? elementary(TK::Dint) : elementary_of_conversion(n.substr(6), e->loc);
        if (to && !is_integer(to)) {
          error(e->loc, "TRUNC gives an integer type");
          return nullptr;
        }
        if (to)
          e->site = range_site(e, to);
        return to ? e->type = to : nullptr;
      }
      case Std::Convert: {
        size_t at = n.find("_TO_");
        // The conversion is read from the function's name. INT_TO_REAL splits into INT and REAL;
        // TO_REAL has no source and gives an empty one. In that form `at` is not a position in the
        // name and must not be used, hence the same test in both lines.
        std::string from_name = n.rfind("TO_", 0) == 0 ? "" : n.substr(0, at);
        std::string to_name = n.rfind("TO_", 0) == 0 ? n.substr(3) : n.substr(at + 4);
        bool decode =
            from_name == "BCD" ||
            (from_name.size() > 4 && from_name.compare(from_name.size() - 4, 4, "_BCD") == 0);
        // WORD_BCD_TO_UINT has the source WORD_BCD; cutting three characters leaves WORD_, and
        // bcd() drops the underscore. UINT_TO_BCD_WORD has the target BCD_WORD, from which cutting
        // four leaves WORD. For a bare BCD the limit of min() keeps the cut inside the string and
        // nothing is left.
        if (decode || to_name == "BCD" || to_name.rfind("BCD_", 0) == 0)
          return bcd(e, t[0], decode, decode ? to_name : from_name,
                     decode ? from_name.substr(0, from_name.size() - 3)
                            : to_name.substr(std::min<size_t>(to_name.size(), 4)));
        Type *to = elementary_of_conversion(to_name, e->loc);
        if (!to)
          return nullptr;
        // A source in the name is binding: the argument must fit or widen to it, so a SINT may go
        // into INT_TO_REAL but a DINT may not. The conversion then counts as one from INT.
        if (!from_name.empty()) {
          Type *from = elementary_of_conversion(from_name, e->loc);
          if (!from)
            return nullptr;
          if (!convert(e->args[0], t[0], from))
            return nullptr;
          t[0] = from;
          if (e->args[0]->untyped)
            e->args[0]->type = from;
        } else if (e->args[0]->untyped) {
          // TO_INT(5) and its like name no source, so a literal gets a definite one: LINT for an
          // integer literal, LREAL for anything else.
          Type *from = e->args[0]->kind == EK::Int ? elementary(TK::Lint) : elementary(TK::Lreal);
          convert(e->args[0], t[0], from);
          t[0] = from;
        }
        if (!is_elementary(t[0])) {
          error(e->args[0]->loc, n + " takes an elementary value, not " + type_name(t[0]));
          return nullptr;
        }
        e->lit_type = t[0];  // the source type
        // From real to integer is the one direction that gets a range site here; conversions
        // between integers have none.
        if (is_real(t[0]) && is_integer(to))
          e->site = range_site(e, to);
        return e->type = to;
      }
      case Std::Now: return e->type = elementary(TK::Time);
      case Std::Bcd:         // given by the checker, never by a name
      case Std::Ref: break;  // checked above
    }
    return nullptr;
  }
};

}  // namespace

// Runs one checker over the program. Its state lasts for this call, while its results stay in
// `program` and `diag`. The exception for too many errors is not caught here: it passes to the
// caller and leaves the program partly annotated.
void check_program(Program &program, Diagnostics &diag, Arena &arena) {
  Checker c(program, diag, arena);
  c.run();
}

}  // namespace stc
