// The host's output: the run's own lines on standard output, diagnostics (warnings, errors) on
// standard error, and in table mode a live table redrawn in place below the lines. Only the
// main thread draws; line and diag may come from any thread, each one indivisible.
#ifndef KARVON_HOST_CONSOLE_H
#define KARVON_HOST_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host {

struct TableRow {
  std::string name, type, value;
  bool forced;
  uint32_t changed_at;  // tick of the last change
};

class Console {
 public:
  // `columns`: the terminal's width; table lines are cut to fit, so that none wraps and the
  // redraw knows how many lines to go back. 0: no limit.
  Console(bool table, int columns) : table_mode_(table), columns_(columns) {}
  bool table_mode() const { return table_mode_; }
  // A line of the run's output: printed at once in lines mode, above the table in table mode.
  void line(const std::string &text);
  // A warning or an error, for standard error; placed like line.
  void diag(const std::string &text);
  // Table mode: the values of the latest cycle, drawn by the next pump that is due.
  void table(uint32_t tick, std::vector<TableRow> rows);
  // Draws what is pending if a redraw is due (at most every 100 ms).
  void pump();
  // Draws what is pending now and goes on in lines mode: the table stays on the screen above
  // what follows.
  void finish();

 private:
  struct Pending {
    bool diag;
    std::string text;
  };
  void write_pending_locked();
  void draw_locked();
  std::string fit(std::string s) const;

  std::mutex mutex_;
  bool table_mode_;
  int columns_;
  std::vector<Pending> pending_;
  std::vector<TableRow> rows_;
  bool have_rows_ = false;  // no table until the first values came
  uint32_t tick_ = 0;
  bool dirty_ = false;
  int drawn_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace host

#endif  // KARVON_HOST_CONSOLE_H
