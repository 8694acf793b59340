// The host's output, as lines or as a live table.
#include "host/console.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}

void Console::line(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!table_mode_) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  pending_.push_back(text);
  dirty_ = true;
}

void Console::table(uint32_t tick, std::vector<TableRow> rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  tick_ = tick;
  rows_ = std::move(rows);
  dirty_ = true;
  if (std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval)
    draw_locked();
}

void Console::pump() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (table_mode_ && dirty_ && std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval)
    draw_locked();
}

void Console::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (table_mode_ && (dirty_ || drawn_lines_ == 0))
    draw_locked();
  drawn_lines_ = 0;
  table_mode_ = false;
}

void Console::draw_locked() {
  std::string out;
  // Back to the table's first line and clear from there: events scroll above the new table.
  if (drawn_lines_ > 0)
    out += "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
  for (const std::string &p : pending_)
    out += p + "\n";
  pending_.clear();
  size_t name_w = 8, type_w = 4, value_w = 5;
  for (const TableRow &r : rows_) {
    name_w = std::max(name_w, r.name.size());
    type_w = std::max(type_w, r.type.size());
    value_w = std::max(value_w, std::min<size_t>(r.value.size(), 40));
  }
  char buf[256];
  std::snprintf(buf, sizeof buf, "tick %u  (Ctrl-C stops)\n", tick_);
  out += buf;
  std::snprintf(buf, sizeof buf, "  %-*s  %-*s  %-*s  %-6s  %s\n", static_cast<int>(name_w), "variable",
                static_cast<int>(type_w), "type", static_cast<int>(value_w), "value", "forced", "changed at tick");
  out += buf;
  for (const TableRow &r : rows_) {
    std::string value = r.value.size() > 40 ? r.value.substr(0, 37) + "..." : r.value;
    std::snprintf(buf, sizeof buf, "  %-*s  %-*s  %-*s  %-6s  %u\n", static_cast<int>(name_w), r.name.c_str(),
                  static_cast<int>(type_w), r.type.c_str(), static_cast<int>(value_w), value.c_str(),
                  r.forced ? "yes" : "", r.changed_at);
    out += buf;
  }
  drawn_lines_ = static_cast<int>(rows_.size()) + 2;
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  dirty_ = false;
  last_draw_ = std::chrono::steady_clock::now();
}

}  // namespace host
