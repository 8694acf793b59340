// The elementary types: their C++ representation, debug table slot and family.
#include <cstdio>

#include "compiler/stc.h"
#include "include/karvon.h"

namespace stc {

namespace {

struct Elementary {
  TK kind;
  const char *ctype;
  karvon_type_code slot;  // its base slot of the debug table: name and width come from there
};

// BOOL and WORD keep the slots of the hand-written application (15 and 3).
const Elementary kElementary[] = {
    {TK::Bool, "IEC_BOOL", KARVON_TYPE_BOOL},       {TK::Sint, "int8_t", KARVON_TYPE_SINT},
    {TK::Int, "int16_t", KARVON_TYPE_INT},          {TK::Dint, "int32_t", KARVON_TYPE_DINT},
    {TK::Lint, "int64_t", KARVON_TYPE_LINT},        {TK::Usint, "uint8_t", KARVON_TYPE_USINT},
    {TK::Uint, "uint16_t", KARVON_TYPE_UINT},       {TK::Udint, "uint32_t", KARVON_TYPE_UDINT},
    {TK::Ulint, "uint64_t", KARVON_TYPE_ULINT},     {TK::Byte, "uint8_t", KARVON_TYPE_BYTE},
    {TK::Word, "uint16_t", KARVON_TYPE_WORD},       {TK::Dword, "uint32_t", KARVON_TYPE_DWORD},
    {TK::Lword, "uint64_t", KARVON_TYPE_LWORD},     {TK::Real, "float", KARVON_TYPE_REAL},
    {TK::Lreal, "double", KARVON_TYPE_LREAL},       {TK::Time, "int64_t", KARVON_TYPE_TIME},
    {TK::Date, "int64_t", KARVON_TYPE_DATE},        {TK::Tod, "int64_t", KARVON_TYPE_TIME_OF_DAY},
    {TK::Dt, "int64_t", KARVON_TYPE_DATE_AND_TIME}, {TK::String, "IecString", KARVON_TYPE_STRING},
};

Type g_types[20];
bool g_ready = false;

void ready() {
  if (g_ready)
    return;
  for (int i = 0; i < 20; i++) {
    g_types[i].kind = kElementary[i].kind;
    g_types[i].name = karvon_types[kElementary[i].slot].name;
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
  if (t->kind == TK::Bool)
    return 1;  // a byte in memory, one bit to the language
  const Elementary *e = info(t);
  return e ? 8 * karvon_types[e->slot].width : 32;
}
const char *ctype_of(const Type *t) {
  if (t->kind == TK::Enum)
    return "int32_t";
  const Elementary *e = info(t);
  return e ? e->ctype : "void";
}
int base_slot(const Type *t) {
  if (t->kind == TK::Enum)
    return KARVON_TYPE_DINT;  // held as a DINT
  const Elementary *e = info(t);
  return e ? e->slot : -1;
}
std::string type_name(const Type *t) {
  if (t->kind == TK::Array) {
    std::string dims;
    for (; t->kind == TK::Array; t = t->element) {
      dims += (dims.empty() ? "" : ", ") + std::to_string(t->low) + ".." + std::to_string(t->high);
      if (!t->multi) {
        t = t->element;
        break;
      }
    }
    return "ARRAY[" + dims + "] OF " + type_name(t);
  }
  if (t->kind == TK::Ref)
    return t->element ? "REF_TO " + type_name(t->element) : "NULL";
  return t->name;
}

// file:line:col: error: message, then the line and a caret under the column.
void Diagnostics::error(Loc at, const std::string &message) {
  errors++;
  list.push_back({Severity::Error, at, message});
  if (full())
    list.push_back({Severity::Note, Loc{}, "too many errors, stopping"});
}

std::string Diagnostics::render(const Diagnostic &d) const {
  if (d.at.line == 0)
    return d.message + "\n";
  const SourceFile &f = files[static_cast<size_t>(d.at.file)];
  std::string r = f.path + ":" + std::to_string(d.at.line) + ":" + std::to_string(d.at.col) +
                  (d.severity == Severity::Error ? ": error: " : ": note: ") + d.message + "\n";
  size_t start = 0;
  for (int l = 1; l < d.at.line && start != std::string::npos; l++) {
    start = f.text.find('\n', start);
    if (start != std::string::npos)
      start++;
  }
  if (start == std::string::npos || start > f.text.size())
    return r;
  size_t end = f.text.find('\n', start);
  std::string line =
      f.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  std::string caret;
  for (int c = 1; c < d.at.col && static_cast<size_t>(c - 1) < line.size(); c++)
    caret += line[static_cast<size_t>(c - 1)] == '\t' ? '\t' : ' ';
  return r + "  " + line + "\n  " + caret + "^\n";
}

}  // namespace stc
