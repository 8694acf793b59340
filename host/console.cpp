// The host's output, as lines or as a live table.
#include "host/console.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {
// Writes messages and variable rows to standard output and standard error as JSON objects, plain
// lines or a table redrawn in place. In table mode, line and diag only queue text in pending_ and
// set dirty_; pump or finish then calls draw_locked, which erases the old table, writes the queue
// and draws the latest rows below it. The _locked functions expect their caller to hold mutex_.
// drawn_lines_ ties one redraw to the next: it is how far up the cursor must go.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void put(FILE *f, const std::string &text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// The table's last line when the terminal is too short for it: which rows are shown, whether a
// forced one is among those left out, and how to see them.
std::string cut_line(const std::vector<TableRow> &rows, size_t shown) {
  size_t forced = 0;
  for (size_t i = shown; i < rows.size(); i++)
    forced += rows[i].forced ? 1 : 0;
  std::string total = std::to_string(rows.size());
  std::string out = shown == 0 ? "  none of the " + total + " rows fits"
                               : "  rows 1-" + std::to_string(shown) + " of " + total;
  if (forced > 0)
    out += ", " + std::to_string(forced) + " forced among the rest";
  return out +
         " (terminal too short: --watch NAMES chooses the rows, --display lines lists changes)";
}
}  // namespace

TableWindow table_window(size_t rows, int lines) {
  // Below the table: the line a command is typed on and the cursor's; above its rows: the tick
  // and the column header.
  constexpr size_t kFree = 2, kHeader = 2;
  if (lines <= 0 || rows + kHeader + kFree <= static_cast<size_t>(lines))
    return {rows, false};
  size_t room = static_cast<size_t>(lines);
  // The last line says which rows are shown; a terminal too short for even that gets the
  // header and that line only.
  size_t fit = room > kFree + kHeader + 1 ? room - kFree - kHeader - 1 : 0;
  return {std::min(fit, rows), fit < rows};
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void Console::event(const char *event, const std::string &text, const JsonFields &fields) {
  if (!json_)
    return line(text);
  std::string members = fields.members();
  std::lock_guard<std::mutex> lock(mutex_);
  put(stdout, "{\"event\":" + json_string(event) + (members.empty() ? "" : ",") + members +
                  ",\"text\":" + json_string(text) + "}");
}

void Console::line(const std::string &text) {
  // Hands over to event before locking, because event takes the same non-recursive mutex. event
  // comes back here only when json_ is false, so the two never loop.
  if (json_)
    return event("message", text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!table_mode_)
    return put(stdout, text);
  pending_.push_back({false, text});
  dirty_ = true;
}

void Console::diag(const std::string &text, const char *kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (json_)
    return put(stderr, "{\"event\":" + json_string(kind) + ",\"text\":" + json_string(text) + "}");
  if (!table_mode_)
    return put(stderr, text);
  pending_.push_back({true, text});
  dirty_ = true;
}

void Console::table(uint32_t tick, std::vector<TableRow> rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  tick_ = tick;
  rows_ = std::move(rows);
  have_rows_ = true;
  dirty_ = true;
}

void Console::typed_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_lines_ > 0)
    drawn_lines_++;
}

void Console::pump() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (table_mode_ && dirty_ && std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval)
    draw_locked();
}

void Console::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (table_mode_ && dirty_)
    draw_locked();
  // Forgets the table's height, so nothing printed later moves up over it.
  drawn_lines_ = 0;
  table_mode_ = false;
}

std::string Console::fit(std::string s) const {
  // One column to spare: a line that fills the last column leaves some terminals' cursor there.
  if (columns_ > 1 && s.size() > static_cast<size_t>(columns_ - 1))
    s.resize(static_cast<size_t>(columns_ - 1));
  return s + "\n";
}

// Clears the table and writes the pending lines where it stood, each to its own stream.
void Console::write_pending_locked() {
  std::string out;
  // Skipped at 0, since terminals take a move up by 0 lines as a move by 1.
  if (drawn_lines_ > 0)
    out += "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
  drawn_lines_ = 0;
  for (const Pending &p : pending_) {
    if (!p.diag) {
      out += p.text + "\n";
      continue;
    }
    // Flushes the erase sequence and earlier lines first, so that the diagnostic lands after them
    // although it uses another stream.
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    out.clear();
    put(stderr, p.text);
  }
  pending_.clear();
  std::fputs(out.c_str(), stdout);
}

void Console::draw_locked() {
  write_pending_locked();
  if (!have_rows_) {
    std::fflush(stdout);
    dirty_ = false;
    return;
  }
  std::string out;
  size_t name_w = 8, type_w = 4, value_w = 5;
  for (const TableRow &r : rows_) {
    name_w = std::max(name_w, r.name.size());
    type_w = std::max(type_w, r.type.size());
    value_w = std::max(value_w, std::min<size_t>(r.value.size(), 40));
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "tick %u  (Ctrl-C stops)", tick_);
  out += fit(buf);
  std::snprintf(buf, sizeof buf, "  %-*s  %-*s  %-*s  %-6s  %s", static_cast<int>(name_w),
                "variable", static_cast<int>(type_w), "type", static_cast<int>(value_w), "value",
                "forced", "changed at tick");
  out += fit(buf);
  TableWindow window = table_window(rows_.size(), lines_ ? lines_() : 0);
  for (size_t i = 0; i < window.shown; i++) {
    const TableRow &r = rows_[i];
    std::string value = r.value.size() > 40 ? r.value.substr(0, 37) + "..." : r.value;
    std::snprintf(buf, sizeof buf, "  %-*s  %-*s  %-*s  %-6s  %u", static_cast<int>(name_w),
                  r.name.c_str(), static_cast<int>(type_w), r.type.c_str(),
                  static_cast<int>(value_w), value.c_str(), r.forced ? "yes" : "", r.changed_at);
    out += fit(buf);
  }
  if (window.cut)
    out += fit(cut_line(rows_, window.shown));
  drawn_lines_ = static_cast<int>(window.shown) + 2 + (window.cut ? 1 : 0);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  dirty_ = false;
  last_draw_ = std::chrono::steady_clock::now();
}

}  // namespace host
