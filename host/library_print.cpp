// The library's own print on standard output, carried through the host's output.
#include <thread>

#include "host/host.h"
#include "host/os.h"

namespace host {

std::vector<std::string> capture_library_print(const std::function<void()> &call) {
  int read_end = -1, saved = -1;
  std::string error;
  if (!os::redirect_stdout(read_end, saved, error)) {
    call();  // the print goes where it always went
    return {};
  }
  // Drained while the call runs, so that a long print never fills the pipe and blocks it.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (int n; (n = os::read_pipe(read_end, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
  });
  call();
  os::restore_stdout(saved);
  reader.join();
  os::close_pipe(read_end);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace host
