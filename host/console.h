// The host's output: one line per event, or a live table redrawn in place with the events
// scrolling above it. Any thread; each call is one indivisible piece of output.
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
  explicit Console(bool table) : table_mode_(table) {}
  bool table_mode() const { return table_mode_; }
  // An event line: printed at once in lines mode, above the table in table mode.
  void line(const std::string &text);
  // Table mode: the values of the latest cycle; redrawn at most every 100 ms.
  void table(uint32_t tick, std::vector<TableRow> rows);
  // Draws what is pending if a redraw is due.
  void pump();
  // Draws what is pending now and goes on in lines mode: the table stays on the screen above
  // what follows.
  void finish();

 private:
  void draw_locked();

  std::mutex mutex_;
  bool table_mode_;
  std::vector<std::string> pending_;
  std::vector<TableRow> rows_;
  uint32_t tick_ = 0;
  bool dirty_ = false;
  int drawn_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace host

#endif  // KARVON_HOST_CONSOLE_H
