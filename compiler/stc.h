// karvon-stc: Structured Text to the application units of a PLC library. The tree the parser
// builds, the checker annotates and the generator walks.
#ifndef KARVON_COMPILER_STC_H
#define KARVON_COMPILER_STC_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace stc {

// ---- diagnostics --------------------------------------------------------------------------------
struct Loc {
  int file = 0;  // index into Diagnostics::files
  int line = 0;
  int col = 0;
};

struct SourceFile {
  std::string path;
  std::string text;
};

enum class Severity { Note, Error };

struct Diagnostic {
  Severity severity;
  Loc at;
  std::string message;
};

// What a compilation found, collected in order; printed by whoever runs it.
class Diagnostics {
 public:
  static constexpr int kLimit = 50;
  std::vector<SourceFile> files;
  std::vector<Diagnostic> list;
  int errors = 0;
  void error(Loc at, const std::string &message);
  bool full() const { return errors >= kLimit; }
  // "file:line:col: error: message", then the source line and a caret under the place.
  std::string render(const Diagnostic &d) const;
};

// Raised when the error limit is reached, to stop the run.
struct TooManyErrors {};

// How deep statements and expressions may nest (compiler/README.md).
constexpr int kMaxNesting = 1000;

// ---- types
// ----------------------------------------------------------------------------------------
enum class TK {
  Bool,
  Sint,
  Int,
  Dint,
  Lint,
  Usint,
  Uint,
  Udint,
  Ulint,
  Byte,
  Word,
  Dword,
  Lword,
  Real,
  Lreal,
  Time,
  Date,
  Tod,
  Dt,
  String,
  Enum,
  Struct,
  Array,
  Block,
  Ref,  // REF_TO element
  Void,
};

struct Pou;
struct Expr;

struct Field {
  std::string name;
  struct Type *type;
  Expr *init = nullptr;
  Loc loc;
  int string_max = 126;  // STRING[n]: the characters a store keeps
};

struct Type {
  TK kind;
  std::string name;                      // IEC name (STRUCT / enumeration / block name)
  std::vector<std::string> enumerators;  // Enum
  std::vector<Field> fields;             // Struct
  int64_t low = 0, high = 0;             // Array
  Type *element = nullptr;               // Array; Ref: what it refers to
  bool multi = false;                    // Array: its element is the next dimension
  Pou *pou = nullptr;                    // Block
  Expr *enum_init = nullptr;             // Enum: declared initial value
  Loc loc;                               // where a named type was referred to (unresolved)
};

bool is_elementary(const Type *t);
bool is_integer(const Type *t);  // signed or unsigned integer
bool is_signed(const Type *t);
bool is_unsigned_int(const Type *t);
bool is_bits(const Type *t);  // BYTE WORD DWORD LWORD (not BOOL)
bool is_real(const Type *t);
bool is_numeric(const Type *t);  // integers and reals
int bit_width(const Type *t);
const char *ctype_of(const Type *t);  // C++ type of an elementary value
int base_slot(const Type *t);         // debug table slot, -1 when none
std::string type_name(const Type *t);

// ---- expressions --------------------------------------------------------------------------------
// The operators of a Unary or Binary expression (Expr::op); Expr::text keeps their spelling for
// the messages.
enum class Op : uint8_t {
  None,
  Or,
  Xor,
  And,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Neg,
  Not
};
inline bool is_comparison(Op op) { return op >= Op::Eq && op <= Op::Ge; }
inline bool is_logic(Op op) { return op == Op::Or || op == Op::Xor || op == Op::And; }

// The standard functions by how they are typed and generated (compiler/standard.cpp).
enum class Std {
  Math,
  Abs,
  Expt,
  Arith,
  Move,
  Shift,
  Logic,
  Not,
  Sel,
  MaxMin,
  Limit,
  Mux,
  Compare,
  Len,
  Left,
  Right,
  Mid,
  Concat,
  Insert,
  Delete,
  Replace,
  Find,
  Convert,
  Bcd,
  Trunc,
  Now,
  Ref,
};
struct StdFunction {
  const char *name;
  Std kind;
  const char *params;  // the formal parameters in order, by spaces ("" when extensible)
  bool extensible;     // IN1, IN2, ... two or more
  Op op;               // the operator it applies, for those that are one
  const char *cpp;     // what the generated code calls, for those that call one
};
// The standard function of that name, or null; the conversions are found by their form.
const StdFunction *standard_function(const std::string &name);
extern const StdFunction kBcd;  // what the checker makes of a conversion that is a BCD one

enum class EK {
  Int,
  Real,
  Bool,
  Str,
  Time,
  Enumerator,
  Name,
  Member,
  Index,
  Bit,    // args[0].N: one bit of an integer or bit string (ival)
  Deref,  // args[0]^
  Null,   // NULL
  Unary,
  Binary,
  Call
};

struct Var;

struct Expr {
  EK kind;
  Loc loc;
  std::string text;                    // name, member, operator's spelling, enumerator
  Op op = Op::None;                    // Unary, Binary
  std::vector<Expr *> args;            // operands, call arguments, base (Member/Index: args[0])
  std::vector<std::string> arg_names;  // call: "" for positional
  std::vector<bool> arg_out;           // call: => output
  std::vector<Loc> arg_locs;           // call: where each argument (its name, if named) starts
  Expr *instance = nullptr;            // call of an element or a referenced block instance
  int dims = 0;       // Index: the indices of its bracket at the first of them ([i, j]: 2), else 0
  uint64_t ival = 0;  // Int (magnitude), Bool, Time (ns as int64), Enumerator index
  double rval = 0;    // Real
  std::string sval;   // Str
  Type *lit_type = nullptr;  // typed literal (INT#5) or the enumeration of an enumerator
  // Filled in by the checker.
  Type *type = nullptr;
  Var *var = nullptr;                // Name: the variable
  Pou *callee = nullptr;             // Call of a user function
  const StdFunction *std = nullptr;  // Call of a standard function
  // Call of a user function: its outputs given with '=>', each with the variable it goes to
  // (moved out of args, which then hold the inputs and in-outs in declaration order).
  std::vector<Var *> out_params;
  std::vector<Expr *> out_targets;
  int site = -1;         // fault site of a division, modulo, index or dereference
  bool untyped = false;  // an integer or real literal without type: adapts to its use
};

// ---- statements ---------------------------------------------------------------------------------
enum class SK { Assign, Call, If, Case, For, While, Repeat, Exit, Continue, Return };

struct Stmt;
using Block = std::vector<Stmt *>;

struct CaseLabel {
  Expr *low;
  Expr *high;  // null unless a range
};

struct Stmt {
  SK kind;
  Loc loc;
  Expr *target = nullptr;  // Assign; For control variable
  Expr *value = nullptr;   // Assign; Call; If/While/Repeat condition; Case selector; For start
  Expr *to = nullptr, *by = nullptr;           // For
  std::vector<Expr *> conditions;              // If: one per branch
  std::vector<Block> branches;                 // If, Case: one per condition / label list
  std::vector<std::vector<CaseLabel>> labels;  // Case
  Block otherwise;                             // If, Case: ELSE
  bool has_else = false;
  Block body;              // For, While, Repeat
  std::string fault_name;  // the variable a fault in this statement is reported under
};

// ---- declarations -------------------------------------------------------------------------------
enum class Section { Var, Input, Output, InOut, Temp, External, Global };

// An area of the process image holds at most this many bytes (%MW65535 is its last word).
constexpr uint32_t kAreaBytes = 131072;
// Bytes of an address of size 'X' (its byte), 'B', 'W', 'D' or 'L'.
inline uint32_t address_width(char size) {
  switch (size) {
    case 'W': return 2;
    case 'D': return 4;
    case 'L': return 8;
    default: return 1;
  }
}

// Where a located variable lies in the process image (`AT %QX0.3`): byte `offset` of area 'I',
// 'Q' or 'M', `size` 'X' (bit `bit` of that byte), 'B', 'W', 'D' or 'L'.
struct Address {
  char area = 0;  // 0: the variable is not located
  char size = 0;
  uint8_t bit = 0;
  uint32_t offset = 0;
  std::string text;  // as written, upper case
  Loc loc;
};

struct Var {
  std::string name;
  Type *type = nullptr;
  Section section = Section::Var;
  bool retain = false;
  bool constant = false;
  Expr *init = nullptr;
  Loc loc;
  int string_max = 126;   // STRING[n], also of an array's elements
  Var *global = nullptr;  // External: the global it names
  std::string cname;      // Global: the C symbol
  std::string path;       // Global: the variables-file path
  Address at;             // a located variable's place in the process image
};

enum class PouKind { Program, Block, Function };

struct Pou {
  PouKind kind;
  std::string name;
  Loc loc;
  Type *result = nullptr;  // Function
  std::vector<Var *> vars;
  Block body;
  bool builtin = false;   // written in the library itself (blocks/pous.h)
  std::string cstruct;    // C record name
  bool standard = false;  // one of the standard blocks compiled from the prelude
  bool used = false;
  Type *block_type = nullptr;
  Var *find(const std::string &n) const {
    for (Var *v : vars)
      if (v->name == n)
        return v;
    return nullptr;
  }
};

struct Task {
  std::string name;
  Loc loc;
  int64_t interval_ns = 0;  // 0: runs on every tick
  int64_t priority = 0;
  bool has_programs = false;
};

struct Instance {
  std::string name;
  std::string task;  // "" without WITH
  std::string type;
  Loc loc;
  Pou *pou = nullptr;
};

struct Resource {
  std::string name;
  Loc loc;
  std::vector<Var *> globals;
  std::vector<Task> tasks;
  std::vector<Instance> instances;
};

struct Configuration {
  std::string name;
  Loc loc;
  std::vector<Var *> globals;
  std::vector<Resource> resources;
};

struct Program {
  std::map<std::string, Type *> types;
  std::vector<Type *> type_order;
  std::vector<Pou *> pous;
  std::vector<std::unique_ptr<Configuration>> configs;
  // The places that can fault at run time (a division, an index, a conversion), each its
  // message, numbered as the checker found them.
  std::vector<std::string> fault_sites;
  Pou *find_pou(const std::string &n) const {
    for (Pou *p : pous)
      if (p->name == n)
        return p;
    return nullptr;
  }
};

// Every node lives in one arena for the run.
struct Arena {
  std::deque<Expr> exprs;
  std::deque<Stmt> stmts;
  std::deque<Var> vars;
  std::deque<Type> types;
  std::deque<Pou> pous;
  Expr *expr(EK k, Loc at) {
    exprs.emplace_back();
    exprs.back().kind = k;
    exprs.back().loc = at;
    return &exprs.back();
  }
  Stmt *stmt(SK k, Loc at) {
    stmts.emplace_back();
    stmts.back().kind = k;
    stmts.back().loc = at;
    return &stmts.back();
  }
  Var *var() { return &vars.emplace_back(); }
  Type *type(TK k) {
    types.emplace_back();
    types.back().kind = k;
    return &types.back();
  }
  Pou *pou() { return &pous.emplace_back(); }
};

Type *elementary(TK k);  // the shared elementary types
Type *elementary_named(const std::string &upper_name);

// ---- passes
// ---------------------------------------------------------------------------------------
void parse_file(int file, Diagnostics &diag, Arena &arena, Program &program);
void check_program(Program &program, Diagnostics &diag, Arena &arena);

struct Output {
  std::string header;              // the instance records
  std::string source;              // POUs (without units), configuration, resource, debug table
  std::vector<std::string> units;  // the POUs, split over this many units
  std::string vars;                // the variables file
};
// `files`: the sources, for the #line directives; `units`: how many units to split the POUs
// into (0: all in `source`).
Output generate(const Program &program, const std::vector<SourceFile> &files, int units);

// One run of the compiler over the sources, after the standard blocks: its diagnostics, and
// the generated units when there was no error.
struct Compilation {
  Diagnostics diag;
  Arena arena;
  Program program;
  Output output;
  bool ok = false;
};
void compile(const std::vector<SourceFile> &sources, int units, Compilation &c);

}  // namespace stc

#endif  // KARVON_COMPILER_STC_H
