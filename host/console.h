// The host's output: the run's own lines on standard output, diagnostics (warnings, errors) on
// standard error, and in table mode a live table redrawn in place below the lines. Only the
// main thread draws; line and diag may come from any thread, each one indivisible.
#ifndef KARVON_HOST_CONSOLE_H
#define KARVON_HOST_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A JSON string: quotes, backslashes and every byte outside printable ASCII escaped (a byte
// of 0x80 or above as the code point of the same number: PLC texts are bytes, not UTF-8).
std::string json_string(std::string_view text);

// The members of one JSON object, in the order they are added; values as JSON.
class JsonFields {
 public:
  JsonFields &raw(const char *key, const std::string &json) {
    members_ += std::string(members_.empty() ? "" : ",") + json_string(key) + ":" + json;
    return *this;
  }
  JsonFields &text(const char *key, std::string_view value) { return raw(key, json_string(value)); }
  JsonFields &number(const char *key, uint64_t value) { return raw(key, std::to_string(value)); }
  JsonFields &flag(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
  const std::string &members() const { return members_; }

 private:
  std::string members_;
};

struct TableRow {
  std::string name, type, value;
  bool forced;
  uint32_t changed_at;  // tick of the last change
};

// How many of a table's `rows` are drawn on a terminal of `lines` lines (0: unknown, no limit).
// The table keeps two lines free below it, for a command being typed and the cursor, so that
// the redraw can always go back to its first line: with more rows than fit it shows the first
// ones and a last line saying so (`cut`), the tick and the column header above them.
struct TableWindow {
  size_t shown;
  bool cut;
};
TableWindow table_window(size_t rows, int lines);

class Console {
 public:
  // `columns`: the terminal's width; table lines are cut to fit, so that none wraps and the
  // redraw knows how many lines to go back. 0: no limit.
  // `json`: every message as one JSON object a line (no table).
  // `lines`: asked for the terminal's height at every redraw, so that the table follows a
  // resized window; nullptr: no limit.
  Console(bool table, int columns, bool json = false, int (*lines)() = nullptr)
      : table_mode_(table && !json), json_(json), columns_(columns), lines_(lines) {}
  bool table_mode() const { return table_mode_; }
  bool json() const { return json_; }
  // A line of the run's output: printed at once in lines mode, above the table in table mode;
  // as {"event":"message","text":...} in JSON.
  void line(const std::string &text);
  // A message of the run: `text` for people, `event` and `fields` for programs.
  void event(const char *event, const std::string &text, const JsonFields &fields = {});
  // A warning or an error (`kind`), for standard error; placed like line.
  void diag(const std::string &text, const char *kind = "warning");
  // Table mode: the values of the latest cycle, drawn by the next pump that is due.
  void table(uint32_t tick, std::vector<TableRow> rows);
  // The terminal echoed a line typed below the table: the next redraw goes back over it too.
  void typed_line();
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
  bool json_;
  int columns_;
  int (*lines_)();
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
