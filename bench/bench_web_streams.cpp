// The web workbench under viewers: karvon_host runs the demo at a 1 ms tick three ways in one
// run: without --http (the floor), with --http and no event stream, and with --http and N
// streams opened here (50 by default). For each: the host's CPU over a window (from /proc),
// the cycles the PLC lost (the run's summary), and with streams open how long a force takes to
// show in every stream (p50, p99 over streams and rounds), the streams that never showed it,
// and how long /api/status takes to answer.
// Usage: bench_web_streams [streams [window_s [rounds]]] (50, 10, 20)
//        programs beside this one: karvon_host, demo.so and demo.vars
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kToken = "bench-token-0123456789abcdef";
constexpr const char *kForced = "STATION0.SET_POINT";
// The deadline counts from the moment the force is sent. A stream that misses it adds no latency
// for that round.
constexpr auto kShowTimeout = std::chrono::seconds(5);

[[noreturn]] void die(const std::string &why) {
  std::fprintf(stderr, "bench_web_streams: %s\n", why.c_str());
  std::exit(1);
}

std::string program_dir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    die("cannot find my own directory");
  self[n] = 0;
  std::string path(self);
  // The trailing slash is kept, so a program's name can be appended directly.
  return path.substr(0, path.rfind('/') + 1);
}

// ---- the host as a child ---------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;  // its standard input
  std::thread reader;
  // Guards output and ended, which the reader thread writes while the main thread waits in
  // wait_line.
  std::mutex mutex;
  std::condition_variable grown;
  std::string output;
  bool ended = false;

  // Waits for a line of output holding `what`; returns it.
  std::string wait_line(const std::string &what) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t at = std::string::npos;
    // The wait ends when the line is complete up to its newline, or when the output has ended. The
    // search covers all output so far, so a line printed before the call is found too.
    if (!grown.wait_for(lock, std::chrono::seconds(30),
                        [&] {
                          at = output.find(what);
                          return (at != std::string::npos &&
                                  output.find('\n', at) != std::string::npos) ||
                                 ended;
                        }) ||
        at == std::string::npos)
      die("the host never printed " + what + "; its output:\n" + output);
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // If the output ended in the middle of the line, no newline is found and the count becomes
    // huge, so substr returns the rest of the text.
    return output.substr(begin, output.find('\n', at) - begin);
  }
};

void start_child(Child &c, const std::vector<std::string> &args, const std::string &dir) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    die("pipe");
  c.pid = fork();
  if (c.pid < 0)
    die("fork");
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child drops its copy of the write end of its own input. Otherwise it would hold that
    // pipe open itself and never see end of file on it.
    close(in[1]);
    close(out[0]);
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    // The pointers refer to the strings in args, which stay in place until execv replaces the
    // process.
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
    // It is reached only when execv fails.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, read() in the thread below would never report the end of
  // the host's output.
  close(out[1]);
  c.in = in[1];
  // The thread refers to the Child by reference, so the object must stay where it is until
  // finish_child joins the thread. The descriptor is copied because the array is local to this
  // function.
  c.reader = std::thread([&c, fd = out[0]] {
    char buf[65536];
    for (;;) {
      // The lock is taken only after read returns, so a quiet host does not block wait_line from
      // looking at the output.
      ssize_t n = read(fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(c.mutex);
      if (n <= 0) {
        c.ended = true;
        c.grown.notify_all();
        break;
      }
      c.output.append(buf, static_cast<size_t>(n));
      c.grown.notify_all();
    }
    close(fd);
  });
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name in field 2 stands in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last one.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos)
    die("cannot read /proc/PID/stat");
  // Skipping the parenthesis and the space makes the first field read here number 3, which is why
  // the loop starts at 3 and finds the two times at 14 and 15.
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Says quit and reads the summary's cycles_lost.
long long finish_child(Child &c) {
  const char quit[] = "quit\n";
  if (write(c.in, quit, sizeof quit - 1) < 0)
    die("cannot write to the host");
  // The reader thread must still be running here, since it collects the summary. It is joined only
  // after the process has been waited for.
  std::string summary = c.wait_line("\"event\":\"summary\"");
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.in);
  c.reader.join();
  size_t at = summary.find("\"cycles_lost\":");
  if (at == std::string::npos)
    die("no cycles_lost in the summary: " + summary);
  // The offset 14 is the length of the quoted key with its colon, so the conversion starts at the
  // number.
  return std::atoll(summary.c_str() + at + 14);
}

// ---- HTTP ------------------------------------------------------------------------------------

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    die("cannot connect to the host's port");
  return s;
}

std::string request_text(int port, const std::string &method, const std::string &path,
                         const std::string &body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAuthorization: Bearer " + kToken + "\r\n";
  // A request without a body gets no length header, so the blank line added below ends it.
  if (!body.empty())
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

void send_all(int s, const std::string &data) {
  for (size_t sent = 0; sent < data.size();) {
    // send may take only part of the data, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
    ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      die("send failed");
    sent += static_cast<size_t>(n);
  }
}

// One request on a connection of its own; the whole answer (the server closes it).
std::string exchange(int port, const std::string &method, const std::string &path,
                     const std::string &body = "") {
  int s = connect_to(port);
  send_all(s, request_text(port, method, path, body));
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(s);
  return got;
}

int status_of(const std::string &answer) {
  // In "HTTP/1.1 200 OK" the code starts at offset 9. An answer too short to hold it gives 0,
  // which callers treat as a failure.
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// ---- the streams -----------------------------------------------------------------------------

struct Stream {
  int sock = -1;
  std::string buf;       // received, not yet looked through
  bool open = false;     // answered 200
  // It starts at -1, which matches no round, since rounds count from 0.
  int shown_round = -1;  // the last force round seen in this stream
  Clock::time_point shown_at;
};

// Whether `text` holds the forced variable with `value` and its forced flag set.
bool shows_force(const std::string &text, const std::string &prefix, double value) {
  for (size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + prefix.size())) {
    // Cutting at the closing brace keeps the value or forced flag of the next variable from being
    // taken for this one's. If the brace has not arrived, the rest of the text is searched.
    size_t end = text.find('}', at);
    std::string object = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t v = object.find("\"value\":");
    if (v != std::string::npos && std::atof(object.c_str() + v + 8) == value &&
        object.find("\"forced\":true") != std::string::npos)
      return true;
  }
  return false;
}

struct Viewers {
  std::vector<Stream> streams;
  // Guards round, value and each stream's shown_round and shown_at, which the reader and the main
  // thread share.
  std::mutex mutex;
  std::condition_variable shown;  // a stream showed the round's force
  int round = -1;                 // the force round being looked for
  double value = 0;
  std::atomic<bool> done{false};
  std::thread reader;
  // The closing quote belongs to the prefix, so a variable whose name merely begins with the
  // forced one does not match.
  std::string prefix = std::string("{\"name\":\"") + kForced + "\"";
  size_t refused = 0;

  // The requests are all sent before the first answer is read. The reader thread starts last, when
  // the vector no longer grows, so the pointers it takes to the streams stay valid.
  void open_all(int port, int count) {
    for (int i = 0; i < count; i++) {
      Stream st;
      st.sock = connect_to(port);
      send_all(st.sock, request_text(port, "GET", "/api/events"));
      streams.push_back(std::move(st));
    }
    // Each one's head: 200, or a refusal beyond the host's cap.
    for (Stream &st : streams) {
      char buf[4096];
      while (st.buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(st.sock, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        // Bytes after the head may already belong to an event. They stay in the buffer for the
        // reader thread.
        st.buf.append(buf, static_cast<size_t>(n));
      }
      st.open = status_of(st.buf) == 200;
      if (!st.open) {
        refused++;
        close(st.sock);
        st.sock = -1;
      }
    }
    reader = std::thread([this] { read_all(); });
  }

  void read_all() {
    std::vector<pollfd> polled;
    // Both vectors are filled in the same order under the same test, so index i means the same
    // stream in polled and in of.
    for (Stream &st : streams)
      if (st.open)
        polled.push_back({st.sock, POLLIN, 0});
    std::vector<Stream *> of;
    for (Stream &st : streams)
      if (st.open)
        of.push_back(&st);
    char buf[1 << 16];
    while (!done.load()) {
      // The 100 ms limit lets the loop look at done even when nothing arrives, so close_all does
      // not wait long for the join.
      if (poll(polled.data(), polled.size(), 100) <= 0)
        continue;
      for (size_t i = 0; i < polled.size(); i++) {
        if (polled[i].revents == 0)
          continue;
        ssize_t n = recv(polled[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          // poll ignores a negative descriptor. The stream still counts as open, so after it ends
          // it counts as one that did not show the force.
          polled[i].fd = -1;
          continue;
        }
        Stream &st = *of[i];
        st.buf.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing is searched before the first round, and a stream that has shown the current one
        // is not searched again, so its first time stands.
        if (round >= 0 && st.shown_round != round && shows_force(st.buf, prefix, value)) {
          st.shown_round = round;
          // The time is taken here by the reader, so a delay in waking the main thread does not
          // enter the latency.
          st.shown_at = Clock::now();
          shown.notify_all();
        }
        // What is kept: the tail, where an event may still be arriving.
        size_t last = st.buf.rfind("\n\n");
        // A blank line ends an event, so everything up to the last one has been searched and can
        // go. Without this the buffers would grow and be searched again at every read.
        if (last != std::string::npos)
          st.buf.erase(0, last + 2);
      }
    }
  }

  void close_all() {
    // The reader is stopped and joined before the sockets are closed, so it never polls a closed
    // descriptor. In a case without streams there is no thread to join.
    done.store(true);
    if (reader.joinable())
      reader.join();
    for (Stream &st : streams)
      if (st.sock >= 0)
        close(st.sock);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  // For 20 values, p = 0.5 picks index 10, the eleventh smallest. With p = 1 the index would be
  // 20, so it is held at 19, the maximum.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double cpu_percent = 0;
  long long cycles_lost = 0;
  // Here behind counts the open streams that had not shown the force of the last round. Misses in
  // earlier rounds are not added.
  size_t streams = 0, refused = 0, behind = 0;
  std::vector<double> latencies_ms, api_ms;
};

Figures run_case(const std::string &dir, bool http, int streams, double window_s, int rounds) {
  const std::string bin = program_dir();
  // Each case gets a directory of its own, such as plain, http0 or http50, which becomes the
  // host's working directory.
  std::string work = dir + "/" + (http ? "http" + std::to_string(streams) : "plain");
  mkdir(work.c_str(), 0700);
  std::vector<std::string> args = {
      bin + "karvon_host", "--library", bin + "demo.so", "--vars",    bin + "demo.vars",
      "--tick-ms",         "1",         "--no-scenario", "--display", "lines",
      "--output",          "json"};
  if (http) {
    std::string token_file = work + "/token";
    int fd = open(token_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::string line = std::string(kToken) + "\n";
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      die("cannot write the token file");
    close(fd);
    // Port 0 lets the system pick a free port. The host reports the one it got in its "http"
    // event, read below.
    for (const char *a : {"--http", "127.0.0.1:0", "--http-token-file"})
      args.push_back(a);
    args.push_back(token_file);
  }
  Child child;
  start_child(child, args, work);
  int port = 0;
  if (http) {
    std::string line = child.wait_line("\"event\":\"http\"");
    size_t at = line.find("\"port\":");
    port = std::atoi(line.c_str() + at + 7);
  } else {
    child.wait_line("\"event\":\"started\"");
  }
  Figures f;
  Viewers viewers;
  if (http && streams > 0) {
    viewers.open_all(port, streams);
    f.refused = viewers.refused;
    f.streams = static_cast<size_t>(streams) - viewers.refused;
  }
  // A second to settle, then the window.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // CPU time and wall time are both read after the pause, so starting the host and opening the
  // streams stay out of the figure.
  double cpu0 = cpu_seconds(child.pid);
  Clock::time_point t0 = Clock::now();
  if (http) {
    // Rounds of a force, each until every stream showed it (or the timeout), spread over the
    // window; between them /api/status is asked. Without streams the same requests are made, so
    // that the two figures of CPU differ by the streams alone.
    auto spacing = std::chrono::duration<double>(window_s / rounds);
    for (int r = 0; r < rounds; r++) {
      Clock::time_point round_start = Clock::now();
      // A new value each round, 300, 301 and so on, keeps an event that still carries the previous
      // force from matching. Whole numbers like these also compare exactly as doubles.
      double value = 300 + r;
      {
        // The round and its value are set before the request goes out, because an event may reach
        // the reader before the answer to the POST arrives here.
        std::lock_guard<std::mutex> lock(viewers.mutex);
        viewers.round = r;
        viewers.value = value;
      }
      Clock::time_point sent = Clock::now();
      char body[128];
      std::snprintf(body, sizeof body, "{\"name\":\"%s\",\"value\":%g}", kForced, value);
      if (status_of(exchange(port, "POST", "/api/force", body)) != 200)
        die("the force was refused");
      {
        std::unique_lock<std::mutex> lock(viewers.mutex);
        // Ends as soon as the open streams have all shown the round. With no streams both counts
        // are 0 and it returns at once.
        viewers.shown.wait_until(lock, sent + kShowTimeout, [&] {
          size_t shown = 0;
          for (const Stream &st : viewers.streams)
            shown += st.open && st.shown_round == r;
          return shown == f.streams;
        });
        for (const Stream &st : viewers.streams) {
          if (!st.open)
            continue;
          if (st.shown_round == r)
            f.latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(st.shown_at - sent).count());
          else if (r == rounds - 1)
            f.behind++;
        }
      }
      // This time covers the whole exchange: connecting, sending, and reading until the server
      // closes.
      Clock::time_point asked = Clock::now();
      if (status_of(exchange(port, "GET", "/api/status")) != 200)
        die("/api/status did not answer 200");
      f.api_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      // With the defaults a round starts every 0.5 s. A round that took longer finds its time
      // already past and goes straight on.
      std::this_thread::sleep_until(round_start + spacing);
    }
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
  }
  // Rounds that overrun make the window longer than window_s, so the CPU is divided by the time
  // that really passed. 100 percent means one core fully used.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu_percent = 100.0 * (cpu_seconds(child.pid) - cpu0) / wall;
  viewers.close_all();
  f.cycles_lost = finish_child(child);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 50;
  double window_s = argc > 2 ? std::atof(argv[2]) : 10;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  if (streams <= 0 || window_s <= 0 || rounds <= 0)
    die("usage: bench_web_streams [streams [window_s [rounds]]]");
  // With the signal ignored, writing to a host that has already exited returns an error, which
  // finish_child reports, instead of ending the benchmark silently.
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/bench_web_streams.XXXXXX";
  const char *dir = mkdtemp(dir_template);
  if (dir == nullptr)
    die("mkdtemp");

  // The cases run one after another, each host finished before the next starts, so they do not
  // compete for the CPU.
  Figures plain = run_case(dir, false, 0, window_s, rounds);
  Figures idle = run_case(dir, true, 0, window_s, rounds);
  Figures busy = run_case(dir, true, streams, window_s, rounds);

  std::printf("karvon_host, demo at a 1 ms tick, %.0f s windows\n\n", window_s);
  std::printf(
      "| | host CPU | cycles lost | streams open | force shown p50 | p99 | never shown "
      "| /api/status p50 | max |\n|---|---|---|---|---|---|---|---|---|\n");
  auto row = [](const char *what, const Figures &f) {
    std::printf("| %s | %.1f %% | %lld |", what, f.cpu_percent, f.cycles_lost);
    // Cases without streams print only CPU and lost cycles and leave the other columns blank.
    if (f.streams + f.refused == 0) {
      std::printf(" | | | | | |\n");
      return;
    }
    std::printf(" %zu (%zu refused) | %.1f ms | %.1f ms | %zu | %.2f ms | %.2f ms |\n", f.streams,
                f.refused, percentile(f.latencies_ms, 0.5), percentile(f.latencies_ms, 0.99),
                f.behind, percentile(f.api_ms, 0.5), percentile(f.api_ms, 1.0));
  };
  row("without --http (floor)", plain);
  row("--http, no stream", idle);
  row(("--http, " + std::to_string(streams) + " streams").c_str(), busy);
  std::printf(
      "\nwith %d streams: %.2f times the CPU without a stream (target: at most 2); "
      "cycles lost %lld against %lld without the workbench\n",
      streams, idle.cpu_percent > 0 ? busy.cpu_percent / idle.cpu_percent : 0.0, busy.cycles_lost,
      plain.cycles_lost);
  std::error_code ec;
  // With an error_code, a failed removal does not throw, so it cannot spoil a run whose figures
  // are already printed.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
