// Reading the library's four log rings.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/host.h"

namespace host {

namespace {

using seconds_t = std::chrono::seconds;

std::string time_text(int32_t seconds, int32_t nanoseconds) {
  using namespace std::chrono;
  sys_seconds t{seconds_t{seconds}};
  // floor, not truncation, keeps the time of day positive before 1970: -1 second gives 1969-12-31
  // 23:59:59.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds_t> hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(nanoseconds / 1000000));
  return buf;
}

// Messages are opaque bytes: the fixed texts carry their zero byte, formatted ones a newline.
std::string message_text(const char *bytes, size_t n) {
  // Only the end is trimmed; a line break inside the text is escaped below, so a message stays on
  // one line.
  while (n > 0 && (bytes[n - 1] == '\0' || bytes[n - 1] == '\n' || bytes[n - 1] == '\r'))
    n--;
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
    if (c >= 0x20 && c != 0x7F) {
      s += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      s += esc;
    }
  }
  return s;
}

}  // namespace

void read_logs(const Api &api, LogReader &reader, bool final_read,
               const std::function<void(const std::string &)> &out) {
  for (int level = 0; level < LOG_LEVELS; level++) {
    uint8_t l = static_cast<uint8_t>(level);
    // The count is read once per level, so messages that arrive during the loop wait for the next
    // call. With next at 7 and a count of 10, entries 7, 8 and 9 are read.
    uint32_t count = api.GetLogCount(l);
    if (count < reader.next[level])
      reader.next[level] = 0;  // the rings were reset
    uint64_t lost_run = 0;
    auto report_lost = [&] {
      if (lost_run > 0)
        out("[log " + std::to_string(level) + "] " + std::to_string(lost_run) +
            " message(s) overwritten before the host read them");
      lost_run = 0;
    };
    while (reader.next[level] < count) {
      // These starting values reveal whether the call wrote anything, since a returned size of 0
      // alone could also be an empty message.
      uint32_t tick = UINT32_MAX;
      int32_t sec = INT32_MIN, nsec = -1;
      uint32_t size =
          api.GetLogMessage(l, reader.next[level], reader.text.data(),
                            static_cast<uint32_t>(reader.text.size()), &tick, &sec, &nsec);
      bool found =
          size != 0 || sec != INT32_MIN || nsec != -1;  // an empty message sets the outputs
      if (!found) {
        // The first two misses leave the entry for a later call; the third counts it as lost. A
        // final read has no later call and gives up at once.
        if (!final_read && ++reader.retries[level] < 3)
          break;
        reader.retries[level] = 0;
        reader.lost[level]++;
        lost_run++;
        reader.next[level]++;
        continue;
      }
      // Reported before the message, so that the gap appears in its place.
      report_lost();
      reader.retries[level] = 0;
      // The returned size may exceed the buffer; only what fits in it is used.
      size_t n = std::min<size_t>(size, reader.text.size());
      out("[log " + std::to_string(level) + " tick " + std::to_string(tick) + " " +
          time_text(sec, nsec) + "] " + message_text(reader.text.data(), n));
      reader.next[level]++;
    }
    // Also reached after the break above, so losses already counted are reported in this call.
    report_lost();
  }
}

}  // namespace host
