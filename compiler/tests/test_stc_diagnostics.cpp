// The table of bad programs (bad_programs.txt), each case a test: the compiler run in-process
// on the program must fail with that first diagnostic. A line "=== LINE:COL: error: message"
// opens each case, the program follows.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/stc.h"

namespace {

struct BadProgram {
  int table_line;
  std::string expect;
  std::string text;
};

std::vector<BadProgram> load_table() {
  std::vector<BadProgram> cases;
  std::ifstream in(KARVON_BAD_PROGRAMS);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (line.rfind("=== ", 0) == 0)
      cases.push_back({n, line.substr(4), ""});
    else if (!cases.empty())
      cases.back().text += line + "\n";
  }
  return cases;
}

class BadPrograms : public testing::TestWithParam<BadProgram> {};

TEST_P(BadPrograms, FailWithTheirFirstDiagnostic) {
  const BadProgram &bad = GetParam();
  auto c = std::make_unique<stc::Compilation>();
  stc::compile({{"bad.st", bad.text}}, 0, *c);
  ASSERT_FALSE(c->ok) << bad.text;
  ASSERT_FALSE(c->diag.list.empty());
  std::string first = c->diag.render(c->diag.list.front());
  EXPECT_EQ(first.substr(0, first.find('\n')), "bad.st:" + bad.expect) << bad.text;
  EXPECT_TRUE(c->output.source.empty());  // nothing generated after an error
}

INSTANTIATE_TEST_SUITE_P(Table, BadPrograms, testing::ValuesIn(load_table()),
                         [](const testing::TestParamInfo<BadProgram> &info) {
                           return "line" + std::to_string(info.param.table_line);
                         });

TEST(Compile, CollectsEveryErrorUpToTheLimitWithASeverity) {
  std::string text = "PROGRAM P VAR I : INT; END_VAR\n";
  for (int i = 1; i <= 60; i++)
    text += "  I := U" + std::to_string(i) + ";\n";
  text += "END_PROGRAM\n";
  auto c = std::make_unique<stc::Compilation>();
  stc::compile({{"many.st", text}}, 0, *c);
  EXPECT_FALSE(c->ok);
  EXPECT_EQ(c->diag.errors, 50);
  ASSERT_EQ(c->diag.list.size(), 51u);
  EXPECT_EQ(c->diag.list[0].severity, stc::Severity::Error);
  EXPECT_EQ(c->diag.list[0].at.line, 2);
  EXPECT_EQ(c->diag.list[50].severity, stc::Severity::Note);
  EXPECT_EQ(c->diag.list[50].message, "too many errors, stopping");
}

TEST(Compile, AGoodProgramGivesItsUnits) {
  auto c = std::make_unique<stc::Compilation>();
  stc::compile({{"good.st", "PROGRAM P VAR I : INT; END_VAR I := I + 1; END_PROGRAM\n"}}, 2, *c);
  ASSERT_TRUE(c->ok);
  EXPECT_TRUE(c->diag.list.empty());
  EXPECT_EQ(c->output.units.size(), 2u);
  EXPECT_NE(c->output.header.find("struct P {"), std::string::npos);
}

}  // namespace
