// The elementary types: their C++ representation, debug table slot and family.
#include <cstdio>
#include <iostream>

#include "compiler/stc.h"

namespace stc {

namespace {

struct Elementary {
  TK kind;
  const char *name;
  const char *ctype;
  int slot;   // base slot of the debug table; each type has one of its own
  int width;  // bits
};

// The slots keep the widths the debugger knows: 1-byte types in 2, 6, 11, 15; 2-byte in 3, 7,
// 12; 4-byte in 0, 4, 8, 13; 8-byte in 1, 5, 9, 10, 14, 17, 18, 19; STRING in 16. BOOL stays in
// 15 and WORD in 3, where the hand-written application has them; LREAL is in 1.
// TIME, DATE, TIME_OF_DAY and DATE_AND_TIME are 64-bit nanosecond counts (DATE and
// DATE_AND_TIME since 1970-01-01).
const Elementary kElementary[] = {
    {TK::Bool, "BOOL", "IEC_BOOL", 15, 1},        {TK::Sint, "SINT", "int8_t", 2, 8},
    {TK::Int, "INT", "int16_t", 7, 16},           {TK::Dint, "DINT", "int32_t", 4, 32},
    {TK::Lint, "LINT", "int64_t", 5, 64},         {TK::Usint, "USINT", "uint8_t", 6, 8},
    {TK::Uint, "UINT", "uint16_t", 12, 16},       {TK::Udint, "UDINT", "uint32_t", 8, 32},
    {TK::Ulint, "ULINT", "uint64_t", 9, 64},      {TK::Byte, "BYTE", "uint8_t", 11, 8},
    {TK::Word, "WORD", "uint16_t", 3, 16},        {TK::Dword, "DWORD", "uint32_t", 13, 32},
    {TK::Lword, "LWORD", "uint64_t", 10, 64},     {TK::Real, "REAL", "float", 0, 32},
    {TK::Lreal, "LREAL", "double", 1, 64},        {TK::Time, "TIME", "int64_t", 14, 64},
    {TK::Date, "DATE", "int64_t", 17, 64},        {TK::Tod, "TIME_OF_DAY", "int64_t", 18, 64},
    {TK::Dt, "DATE_AND_TIME", "int64_t", 19, 64}, {TK::String, "STRING", "IecString", 16, 1016},
};

Type g_types[20];
bool g_ready = false;

void ready() {
  if (g_ready)
    return;
  for (int i = 0; i < 20; i++) {
    g_types[i].kind = kElementary[i].kind;
    g_types[i].name = kElementary[i].name;
  }
  g_ready = true;
}

const Elementary *info(const Type *t) {
  for (const Elementary &e : kElementary)
    if (e.kind == t->kind)
      return &e;
  return nullptr;
}

}  // namespace

Type *elementary(TK k) {
  ready();
  for (int i = 0; i < 20; i++)
    if (g_types[i].kind == k)
      return &g_types[i];
  return nullptr;
}

Type *elementary_named(const std::string &n) {
  ready();
  std::string name = n;
  if (name == "TOD")
    name = "TIME_OF_DAY";
  if (name == "DT")
    name = "DATE_AND_TIME";
  if (name == "LTIME")
    name = "TIME";
  for (int i = 0; i < 20; i++)
    if (g_types[i].name == name)
      return &g_types[i];
  return nullptr;
}

bool is_elementary(const Type *t) {
  return static_cast<int>(t->kind) <= static_cast<int>(TK::String);
}
bool is_signed(const Type *t) {
  return t->kind == TK::Sint || t->kind == TK::Int || t->kind == TK::Dint || t->kind == TK::Lint;
}
bool is_unsigned_int(const Type *t) {
  return t->kind == TK::Usint || t->kind == TK::Uint || t->kind == TK::Udint ||
         t->kind == TK::Ulint;
}
bool is_integer(const Type *t) { return is_signed(t) || is_unsigned_int(t); }
bool is_bits(const Type *t) {
  return t->kind == TK::Byte || t->kind == TK::Word || t->kind == TK::Dword || t->kind == TK::Lword;
}
bool is_real(const Type *t) { return t->kind == TK::Real || t->kind == TK::Lreal; }
bool is_numeric(const Type *t) { return is_integer(t) || is_real(t); }
int bit_width(const Type *t) {
  const Elementary *e = info(t);
  return e ? e->width : 32;
}
const char *ctype_of(const Type *t) {
  if (t->kind == TK::Enum)
    return "int32_t";
  const Elementary *e = info(t);
  return e ? e->ctype : "void";
}
int base_slot(const Type *t) {
  if (t->kind == TK::Enum)
    return 4;  // held as a DINT
  const Elementary *e = info(t);
  return e ? e->slot : -1;
}
std::string type_name(const Type *t) {
  if (t->kind == TK::Array)
    return "ARRAY[" + std::to_string(t->low) + ".." + std::to_string(t->high) + "] OF " +
           type_name(t->element);
  return t->name;
}

// file:line:col: error: message, then the line and a caret under the column.
void Diagnostics::error(Loc at, const std::string &message) {
  errors++;
  const SourceFile &f = files[static_cast<size_t>(at.file)];
  std::cerr << f.path << ":" << at.line << ":" << at.col << ": error: " << message << "\n";
  size_t start = 0;
  for (int l = 1; l < at.line && start != std::string::npos; l++) {
    start = f.text.find('\n', start);
    if (start != std::string::npos)
      start++;
  }
  if (start == std::string::npos || start > f.text.size())
    return;
  size_t end = f.text.find('\n', start);
  std::string line =
      f.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  std::string caret;
  for (int c = 1; c < at.col && static_cast<size_t>(c - 1) < line.size(); c++)
    caret += line[static_cast<size_t>(c - 1)] == '\t' ? '\t' : ' ';
  std::cerr << "  " << line << "\n  " << caret << "^\n";
  if (full())
    std::cerr << "too many errors, stopping\n";
}

}  // namespace stc
