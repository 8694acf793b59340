// The standard functions, one row each: the name, how the checker types it, its formal
// parameters (or that it is extensible), and what the generator writes for it.
#include "compiler/stc.h"

namespace stc {

namespace {

// Each row fills StdFunction in field order: name, kind, formal parameters separated by spaces,
// extensible flag, operator, callee. An empty parameter list does not by itself mean extensible:
// MUX and __CYCLE_TIME have one with the flag false. NE takes exactly two inputs, while the other
// comparisons are extensible. SEL, MUX, MOVE and REF carry neither an operator nor a callee, so
// their kind is all that tells them apart, whereas EXPT carries both.
constexpr StdFunction kStandard[] = {
    {"SQRT", Std::Math, "IN", false, Op::None, "std::sqrt"},
    {"LN", Std::Math, "IN", false, Op::None, "std::log"},
    {"LOG", Std::Math, "IN", false, Op::None, "std::log10"},
    {"EXP", Std::Math, "IN", false, Op::None, "std::exp"},
    {"SIN", Std::Math, "IN", false, Op::None, "std::sin"},
    {"COS", Std::Math, "IN", false, Op::None, "std::cos"},
    {"TAN", Std::Math, "IN", false, Op::None, "std::tan"},
    {"ASIN", Std::Math, "IN", false, Op::None, "std::asin"},
    {"ACOS", Std::Math, "IN", false, Op::None, "std::acos"},
    {"ATAN", Std::Math, "IN", false, Op::None, "std::atan"},
    {"ABS", Std::Abs, "IN", false, Op::None, "iec_abs"},
    {"EXPT", Std::Expt, "IN1 IN2", false, Op::Pow, "iec_expt"},
    {"ADD", Std::Arith, "", true, Op::Add, ""},
    {"MUL", Std::Arith, "", true, Op::Mul, ""},
    {"SUB", Std::Arith, "IN1 IN2", false, Op::Sub, ""},
    {"DIV", Std::Arith, "IN1 IN2", false, Op::Div, ""},
    {"MOD", Std::Arith, "IN1 IN2", false, Op::Mod, ""},
    {"MOVE", Std::Move, "IN", false, Op::None, ""},
    {"SHL", Std::Shift, "IN N", false, Op::None, "iec_shl"},
    {"SHR", Std::Shift, "IN N", false, Op::None, "iec_shr"},
    {"ROL", Std::Shift, "IN N", false, Op::None, "iec_rol"},
    {"ROR", Std::Shift, "IN N", false, Op::None, "iec_ror"},
    {"AND", Std::Logic, "", true, Op::And, ""},
    {"OR", Std::Logic, "", true, Op::Or, ""},
    {"XOR", Std::Logic, "", true, Op::Xor, ""},
    {"NOT", Std::Not, "IN", false, Op::Not, ""},
    {"SEL", Std::Sel, "G IN0 IN1", false, Op::None, ""},
    {"MAX", Std::MaxMin, "", true, Op::None, "std::max"},
    {"MIN", Std::MaxMin, "", true, Op::None, "std::min"},
    {"LIMIT", Std::Limit, "MN IN MX", false, Op::None, "iec_limit"},
    {"MUX", Std::Mux, "", false, Op::None, ""},
    {"GT", Std::Compare, "", true, Op::Gt, ""},
    {"GE", Std::Compare, "", true, Op::Ge, ""},
    {"EQ", Std::Compare, "", true, Op::Eq, ""},
    {"LE", Std::Compare, "", true, Op::Le, ""},
    {"LT", Std::Compare, "", true, Op::Lt, ""},
    {"NE", Std::Compare, "IN1 IN2", false, Op::Ne, ""},
    {"LEN", Std::Len, "IN", false, Op::None, "iec_len"},
    {"LEFT", Std::Left, "IN L", false, Op::None, "iec_left"},
    {"RIGHT", Std::Right, "IN L", false, Op::None, "iec_right"},
    {"MID", Std::Mid, "IN L P", false, Op::None, "iec_mid"},
    {"CONCAT", Std::Concat, "", true, Op::None, "iec_concat"},
    {"INSERT", Std::Insert, "IN1 IN2 P", false, Op::None, "iec_insert"},
    {"DELETE", Std::Delete, "IN L P", false, Op::None, "iec_delete"},
    {"REPLACE", Std::Replace, "IN1 IN2 L P", false, Op::None, "iec_replace"},
    {"FIND", Std::Find, "IN1 IN2", false, Op::None, "iec_find"},
    {"TRUNC", Std::Trunc, "IN", false, Op::None, "iec_trunc"},
    {"REF", Std::Ref, "IN", false, Op::None, ""},
    // The monotonic time of the cycle, for the standard timers.
    {"__CYCLE_TIME", Std::Now, "", false, Op::None, "iec_cycle_ns"},
};

// The families named after their types: A_TO_B and TO_B, TRUNC_B, and the BCD forms among the
// conversions (the checker tells those apart).
constexpr StdFunction kConvert = {"_TO_", Std::Convert, "IN", false, Op::None, "iec_convert"};
// Shares its kind and callee with the TRUNC row. The row does not hold the target type, which is
// found only in the name that was looked up.
constexpr StdFunction kTruncTo = {"TRUNC_", Std::Trunc, "IN", false, Op::None, "iec_trunc"};

}  // namespace

// Lies outside the unnamed namespace because the header declares it extern. The lookup below never
// returns it.
const StdFunction kBcd = {"BCD", Std::Bcd, "IN", false, Op::None, ""};

// The result points to a constant with static lifetime, so callers may keep it and must not free
// it. Matching is case-sensitive: "SQRT" is found, "sqrt" is not.
const StdFunction *standard_function(const std::string &name) {
  // Whole names are compared, so plain TRUNC ends here while TRUNC_DINT goes on to the prefix
  // test.
  for (const StdFunction &f : kStandard)
    if (name == f.name)
      return &f;
  // INT_TO_REAL matches at position 3, but TO_REAL has no leading underscore and needs the second
  // test, where rfind from 0 checks the prefix only. The parts around the pattern are not
  // examined, so a match does not prove that they name types.
  if (name.find("_TO_") != std::string::npos || name.rfind("TO_", 0) == 0)
    return &kConvert;
  // Reached only by names without "_TO_": TRUNC_DINT gets this row, TRUNC_TO_DINT has already
  // become a conversion.
  if (name.rfind("TRUNC_", 0) == 0)
    return &kTruncTo;
  // Null means that the name is neither in the table nor of a recognised form.
  return nullptr;
}

}  // namespace stc
