// The web workbench: an HTTP server on its own threads that serves the embedded page and a
// JSON API. It never touches the Session: the main thread publishes what the page shows into a
// WebState, and a command from the page goes to the main thread as a request, is run there by
// the same command functions as a typed line, and its Reply comes back.
#ifndef KARVON_HOST_HTTP_H
#define KARVON_HOST_HTTP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/session.h"

namespace host {

// A command from the page, for the main thread.
struct WebRequest {
  enum Verb { Force, Set, Release, ReleaseAll } verb;
  std::string name, value;
  std::promise<Reply> reply;
};

// What the main thread publishes and the server threads read; each call takes its lock.
// Every update is made into its event once, by the main thread, and the same bytes go to every
// stream: a stream's first event is the whole state, the later ones only what changed.
class WebState {
 public:
  static constexpr size_t kMaxLog = 2000;     // messages kept for the page
  static constexpr size_t kMaxRequests = 64;  // commands waiting for the main thread
  // Updates kept for the streams: one further behind gets the whole state again.
  static constexpr size_t kKeptUpdates = 64;

  using Event = std::shared_ptr<const std::string>;  // "data: {...}\n\n", shared by the streams

  // One event stream's place: each publication wakes it on its own, so that many streams do
  // not all wake at once on one lock.
  struct Reader {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;  // set by each publication, cleared by the stream as it looks
    uint64_t seen = 0;   // the version it has sent (0: none)
  };

  // ---- the main thread
  // The variables as they are now (one JSON object each, in the file's order, the same number
  // every time) and the status; makes the update's event and wakes the event streams.
  void publish(std::vector<std::string> variables, std::string status);
  // One line of read_logs ("[log L ...] text").
  void add_log(const std::string &line);
  // One of the host's own messages (a command and what it did), shown beside the library's
  // log as level -1.
  void add_host_message(const std::string &text);
  std::vector<std::shared_ptr<WebRequest>> take_requests();
  // Called (on the server thread) when a command comes, so that the main thread takes it at once.
  void on_request(std::function<void()> wake);
  // The run is stopping: event streams end, waiting and later commands are refused.
  void close();

  // ---- the server threads
  std::shared_ptr<Reader> open_stream();
  void close_stream(const std::shared_ptr<Reader> &reader);
  std::string variables();
  std::string status();
  // {"messages":[{"index","level","text"}...],"next":N}: messages of `level` (-1: the host's
  // own, -2: every level) with an index of at least `after`, oldest first.
  std::string log(int level, uint64_t after);
  // Waits up to `timeout` for an update newer than the one the reader has sent and moves it to
  // the latest: the events to send, in order. The whole state ({"variables":[...],"status":{...},
  // "log_next":N}) to a stream that has none yet or has fallen more than kKeptUpdates behind,
  // else each update since ({"changes":[the variables that changed],"status":...,
  // "log_next":N}). Empty when nothing came (or the state is closed: see closed()).
  std::vector<Event> wait_events(Reader &reader, std::chrono::milliseconds timeout);
  bool closed();
  // Hands a command to the main thread and waits for its Reply; one the run cannot take (it is
  // stopping, too many commands wait, no answer within 10 s) is refused as Outcome::Busy, and
  // one it had not taken by then is withdrawn, never to run.
  Reply submit(WebRequest::Verb verb, std::string name, std::string value);

 private:
  struct LogLine {
    uint64_t index;
    int level;
    std::string text;
  };
  void wake_readers();

  std::mutex mutex_;
  uint64_t version_ = 0;
  bool closed_ = false;
  std::string variables_ = "[]", status_ = "{}";
  Event snapshot_;
  std::deque<Event> updates_;  // the latest kKeptUpdates, the newest last
  std::deque<LogLine> log_;
  uint64_t log_next_ = 0;
  std::vector<std::shared_ptr<WebRequest>> requests_;
  std::function<void()> wake_;
  std::mutex readers_mutex_;  // never held with mutex_
  std::vector<std::shared_ptr<Reader>> readers_;
  // The main thread's own: the objects of the last publication, to find what changed.
  std::vector<std::string> published_;
};

// ---- who may use the workbench (http_access.cpp) -------------------------------------------

// How the workbench is served and who may use it.
struct WebConfig {
  std::string address = "127.0.0.1";
  int port = 0;                         // 0: any free one
  std::string token;                    // its holder reads and commands (always set)
  std::string read_token;               // "" or a second token, whose holder only reads
  bool readonly = false;                // every holder only reads
  std::string cert_file, key_file;      // both set: HTTPS
  std::vector<std::string> host_names;  // names a request may give as its host, besides the
                                        // address it reached and localhost
};

constexpr size_t kMinTokenLength = 16, kMaxTokenLength = 256;

// A fresh token of 128 bits from the system's random source, as 32 hex digits; "" without one.
std::string new_access_token();
// The token on the first line of the file; false with why (never the file's content).
bool read_access_token(const std::string &path, std::string &token, std::string &error);
bool is_loopback_address(std::string_view address);
// Whether a Host header's value names this server: localhost or one of `names` (case does not
// matter), with the port listened on (none: the scheme's own, 80 or 443).
bool host_names_server(std::string_view host, const std::vector<std::string> &names, int port,
                       bool https);
// application/json, with or without parameters ("; charset=utf-8"), and nothing else.
bool is_json_media_type(std::string_view content_type);
// The value of the cookie `name` in a Cookie header, "" when it has none.
std::string cookie_value(std::string_view header, std::string_view name);

// What the bytes received so far make of a request: a head of at most `max_head` bytes (its
// blank line included) and the body it announces (Content-Length or chunked), of at most
// `max_body` bytes. A head that announces another framing, or waits for "100 Continue", is
// Complete once the head is: the server answers those itself.
enum class RequestShape { Incomplete, Complete, TooLarge, Malformed };
RequestShape request_shape(std::string_view bytes, size_t max_head, size_t max_body);

// The Content-Security-Policy of the page: its scripts from the program itself and its inline
// ones by their SHA-256 hashes, nothing framing it.
std::string page_security_policy(std::string_view page);
std::string sha256_base64(std::string_view bytes);

// ---- the server (http_server.cpp) ------------------------------------------------------------

// Listens on the address and port of `config` and serves from its own threads; the port it got
// in `bound_port`. nullptr with the reason in `error`.
class WebServer {
 public:
  static std::unique_ptr<WebServer> start(const WebConfig &config, WebState &state,
                                          const std::vector<Variable> &vars, int &bound_port,
                                          std::string &error);
  // Whether this build can serve HTTPS; the reason in `why` when it cannot.
  static bool has_https(std::string &why);
  // The connections served at once and the event streams among them, as the system's limits
  // allowed at the start.
  virtual int max_connections() const = 0;
  virtual int max_streams() const = 0;
  virtual ~WebServer() = default;
  // Stops listening and ends every connection; returns once the server's threads are done.
  virtual void stop() = 0;
};

// The page and what it loads, generated into the program at build time.
struct WebAsset {
  const char *path;  // "/", "/uplot.js", ...
  const char *type;  // its Content-Type
  const unsigned char *data;
  size_t size;
};
extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

// The published JSON of the main thread's state: every variable of the file, one object each
// (the watched ones with their value, type, forced flag and tick of the last change), and the
// status.
std::vector<std::string> variable_objects(const Session &s);
struct RunFigures {
  uint32_t cycles;
  uint64_t dropped;
  bool python;
  uint64_t python_scripts;
  bool python_child_lost;
  bool running;
  std::string retain;  // retain_json(), refreshed now and then: it reads the files
};
std::string status_json(const Session &s, const RunFigures &run);
// The periods the host saw between buffers ({"min_ms",...} or null) and the log's message count
// of each level, for the status and the run's summary.
std::string period_json(const Session &s);
std::string log_counts_json(const Session &s);
// The retain file and its backup in the state directory: present, size, whether its layout
// and CRC hold, and the time of the last save (the file's).
std::string retain_json();

}  // namespace host

#endif  // KARVON_HOST_HTTP_H
