// The web workbench's HTTP server: the embedded page, the JSON API and the event stream, for the
// holders of its token only, within bounds that no client can push it past.
//
// Connections: each is served on a worker of its own, as many at once as the system's limit on
// open files leaves room for beside the library's own (so that no number of connections makes a
// retain save fail); one beyond them is closed at once. A third of them at most are event
// streams, served by workers of their own, so that the API answers whatever the number of
// viewers. A plain-HTTP request must have arrived
// whole, head and body within their limits, within a deadline before the HTTP library reads a
// byte of it: a client that sends slowly or endlessly holds a worker that long and no longer,
// and no request makes the server hold more than its limits in memory. One request per
// connection, answered with "Connection: close": a pipelined second one is never half-read.
#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/console.h"
#include "host/http.h"
#include "host/json_value.h"
#include "host/os.h"

namespace host {

namespace {

using nlohmann::json;

// A command's body is a small object, and the requests of the page and the API are small.
constexpr size_t kMaxBody = 16 * 1024;
constexpr size_t kMaxHead = 32 * 1024;
// Room to peek at: a head, a body, and the chunk lines around it.
constexpr size_t kPeekWindow = kMaxHead + kMaxBody + 4096;
constexpr int kRequestDeadlineMs = 10000;
constexpr int kMaxConnections = 160;
constexpr int kMaxStreams = 64;
// Kept for the library (the retain file, its temporary file and the directory it syncs), the
// status reads of the retain files, the recording and what the system libraries open.
constexpr int kReservedDescriptors = 32;
constexpr int kMinConnections = 8;

void send_json(httplib::Response &res, int code, const std::string &body) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

std::string error_json(const std::string &message) {
  return "{" + JsonFields().text("error", message).members() + "}";
}

void send_error(httplib::Response &res, int code, const std::string &message) {
  send_json(res, code, error_json(message));
}

// The status of a command's reply, by what came of it.
constexpr struct {
  Outcome outcome;
  int status;
} kStatusOfOutcome[] = {
    {Outcome::Done, 200},       {Outcome::UnknownName, 404}, {Outcome::BadValue, 400},
    {Outcome::NotForced, 409},  {Outcome::Busy, 503},        {Outcome::Failed, 500},
    {Outcome::NotAllowed, 403},
};

int status_of(Outcome outcome) {
  for (const auto &row : kStatusOfOutcome)
    if (row.outcome == outcome)
      return row.status;
  return 500;
}

void send_reply(httplib::Response &res, const Reply &r) {
  if (r.ok())
    return send_json(res, 200,
                     "{" + JsonFields().flag("ok", true).text("text", r.text).members() + "}");
  if (r.outcome == Outcome::Busy)
    res.set_header("Retry-After", "1");
  send_error(res, status_of(r.outcome), r.text);
}

// A request the guard does not let through: answered here, no route sees it.
bool refuse(httplib::Response &res, int code, const std::string &message) {
  send_error(res, code, message);
  return false;
}

// ---- connections ---------------------------------------------------------------------------

// Answers a request that is not let through, and closes its connection.
void refuse_connection(os::Socket s, int code, const char *reason, const char *message) {
  std::string body = error_json(message);
  std::string response =
      "HTTP/1.1 " + std::to_string(code) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
  os::send_some(s, response.data(), static_cast<int>(response.size()));
  // A client still sending would get a reset in place of the answer if the connection closed
  // with its bytes unread: they are read and dropped first, a little while and a megabyte at
  // most.
  os::shutdown_sending(s);
  char drop[4096];
  int dropped = 0;
  for (int waited = 0; waited < 2000 && dropped < (1 << 20);) {
    if (!os::wait_readable(s, 200)) {
      waited += 200;
      continue;
    }
    int n = os::receive(s, drop, sizeof drop);
    if (n <= 0)
      break;
    dropped += n;
  }
  os::close_socket(s);
}

// Whether a request's bytes ask for the event stream, as the page and scripts ask for it.
bool asks_for_stream(std::string_view request) {
  constexpr std::string_view line = "GET /api/events";
  return request.substr(0, line.size()) == line && request.size() > line.size() &&
         (request[line.size()] == ' ' || request[line.size()] == '?');
}

// True once the whole request has arrived within its limits and the deadline, with whether it
// asks for the event stream in `stream`; otherwise the connection is answered (when it is still
// there) and closed, unread.
bool request_arrived(os::Socket s, const std::atomic<bool> &stopping, bool &stream) {
  std::string bytes(kPeekWindow, '\0');
  int have = 0;
  int waited = 0;
  while (waited < kRequestDeadlineMs && !stopping.load()) {
    // In slices, so that a stop does not wait for the deadline.
    const int slice = std::min(200, kRequestDeadlineMs - waited);
    int n = os::peek_more(s, bytes.data(), static_cast<int>(bytes.size()), have, slice);
    if (n < 0) {
      waited += slice;
      continue;
    }
    if (n <= have) {  // the client went away before its request was whole
      os::close_socket(s);
      return false;
    }
    have = n;
    switch (request_shape(std::string_view(bytes.data(), static_cast<size_t>(have)), kMaxHead,
                          kMaxBody)) {
      case RequestShape::Complete:
        stream = asks_for_stream(std::string_view(bytes.data(), static_cast<size_t>(have)));
        return true;
      case RequestShape::TooLarge:
        refuse_connection(s, 413, "Payload Too Large", "the request is too large");
        return false;
      case RequestShape::Malformed:
        refuse_connection(s, 400, "Bad Request", "the request's body is malformed");
        return false;
      case RequestShape::Incomplete:
        if (static_cast<size_t>(have) == bytes.size()) {
          refuse_connection(s, 413, "Payload Too Large", "the request is too large");
          return false;
        }
    }
  }
  refuse_connection(s, 408, "Request Timeout", "the request did not arrive in time");
  return false;
}

// Set on the threads that serve event streams.
thread_local bool t_stream_worker = false;

// The HTTP library's task queue: a worker for each connection, the connections beyond the cap
// closed at once, and a plain-HTTP request inspected before the library reads it. A request
// for the event stream, seen in that inspection, is handed to a stream worker while one is
// free, so that streams hold none of the workers that answer the API. Over HTTPS the request is
// not seen before the library reads it: there are no stream workers, and the streams are
// served among the others.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(int workers, int stream_workers, bool inspect, const std::atomic<bool> &stopping)
      : max_(workers), max_streams_(stream_workers), inspect_(inspect), stopping_(stopping) {
    for (int i = 0; i < workers; i++)
      threads_.emplace_back([this] { work(); });
    for (int i = 0; i < stream_workers; i++)
      threads_.emplace_back([this] {
        t_stream_worker = true;
        stream_work();
      });
  }
  ~ConnectionQueue() override { shutdown(); }

  // On the listening thread, right after its accept.
  void enqueue(std::function<void()> fn) override {
    os::Socket sock = os::take_accepted();
    std::unique_lock<std::mutex> lock(mutex_);
    if (sock == os::kNoSocket) {
      // Accepted past the host's hook: at least never more connections than workers.
      while (active_ >= max_ && !stopping_.load())
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    } else if (active_ >= max_) {
      lock.unlock();
      os::close_socket(sock);
      return;
    }
    active_++;
    jobs_.push_back({std::move(fn), sock});
    changed_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    for (std::thread &t : threads_)
      if (t.joinable())
        t.join();
  }

 private:
  struct Job {
    std::function<void()> serve;
    os::Socket sock;
  };

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      bool stream = false;
      bool arrived =
          !inspect_ || job.sock == os::kNoSocket || request_arrived(job.sock, stopping_, stream);
      lock.lock();
      if (arrived && stream && streaming_ < max_streams_) {
        streaming_++;
        stream_jobs_.push_back(std::move(job));
      } else if (arrived) {
        lock.unlock();
        job.serve();  // serves the request and closes the connection
        job.serve = nullptr;
        lock.lock();
      }
      active_--;
      changed_.notify_all();
    }
  }

  void stream_work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !stream_jobs_.empty(); });
      if (stream_jobs_.empty())
        return;
      Job job = std::move(stream_jobs_.front());
      stream_jobs_.pop_front();
      lock.unlock();
      job.serve();
      job.serve = nullptr;
      lock.lock();
      streaming_--;
    }
  }

  const int max_, max_streams_;
  const bool inspect_;
  const std::atomic<bool> &stopping_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_, stream_jobs_;
  int active_ = 0, streaming_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// ---- the server ----------------------------------------------------------------------------

enum class Access { None, Read, Write };

class HttpWebServer final : public WebServer {
 public:
  HttpWebServer(const WebConfig &config, WebState &state, const std::vector<Variable> &vars)
      : config_(config), state_(state), vars_(vars) {}
  ~HttpWebServer() override { stop(); }

  int max_connections() const override { return max_connections_; }
  int max_streams() const override { return max_streams_; }

  bool listen(int &bound_port, std::string &error) {
    if (!size_to_descriptors(error) || !create(error))
      return false;
    routes();
    guard();
    server_->set_default_headers(security_headers());
    server_->set_payload_max_length(kMaxBody);
    // Each connection carries one request; idle ones go after a second, slow ones after five.
    server_->set_keep_alive_max_count(1);
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    const bool inspect = !https();
    const int stream_workers = inspect ? max_streams_ : 0;
    const int workers = max_connections_ - stream_workers;
    server_->new_task_queue = [workers, stream_workers, inspect, this] {
      return new ConnectionQueue(workers, stream_workers, inspect, stopping_);
    };
    if (config_.port == 0)
      bound_port = server_->bind_to_any_port(config_.address);
    else
      bound_port = server_->bind_to_port(config_.address, config_.port) ? config_.port : -1;
    if (bound_port <= 0) {
      error = "cannot listen on " + config_.address + ":" + std::to_string(config_.port) +
              " (in use, or not an address of this machine)";
      return false;
    }
    port_ = bound_port;
    cookie_ = "karvon_token_" + std::to_string(port_);
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      finished_.store(true);
    });
    // A stop before the server thread has begun to serve would be missed by the library and
    // the thread would serve on: wait until it is running (within microseconds).
    while (!server_->is_running() && !finished_.load())
      std::this_thread::yield();
    return true;
  }

  void stop() override {
    if (!server_)
      return;
    stopping_.store(true);
    state_.close();  // the event streams end, so that the server's threads can
    server_->stop();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  bool https() const { return !config_.cert_file.empty(); }

  // The connections the system's limit on open files leaves room for, the library's share kept.
  bool size_to_descriptors(std::string &error) {
    int room = os::descriptor_room() - kReservedDescriptors - 2;  // the listener, a refusal
    max_connections_ = std::min(kMaxConnections, room);
    if (max_connections_ < kMinConnections) {
      error = "the limit on open files leaves room for " + std::to_string(std::max(room, 0)) +
              " connections besides the library's files; give the program a higher limit "
              "(ulimit -n)";
      return false;
    }
    max_streams_ = std::min(kMaxStreams, max_connections_ / 3);
    return true;
  }

  bool create(std::string &error) {
    if (!https()) {
      server_ = std::make_unique<httplib::Server>();
      return true;
    }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto ssl =
        std::make_unique<httplib::SSLServer>(config_.cert_file.c_str(), config_.key_file.c_str());
    if (!ssl->is_valid()) {
      error = "cannot serve HTTPS with the certificate " + config_.cert_file + " and the key " +
              config_.key_file + " (PEM files of a certificate and its private key?)";
      return false;
    }
    server_ = std::move(ssl);
    return true;
#else
    has_https(error);
    return false;
#endif
  }

  httplib::Headers security_headers() const {
    std::string page;
    for (size_t i = 0; i < kWebAssetCount; i++)
      if (std::string_view(kWebAssets[i].path) == "/")
        page.assign(reinterpret_cast<const char *>(kWebAssets[i].data), kWebAssets[i].size);
    return {{"X-Frame-Options", "DENY"},
            {"Content-Security-Policy", page_security_policy(page)},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"Cross-Origin-Opener-Policy", "same-origin"},
            {"Cross-Origin-Resource-Policy", "same-origin"}};
  }

  // ---- before any route: the host, the framing, the token ------------------------------------

  void guard() {
    server_->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
      return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
    });
  }

  bool admitted(const httplib::Request &req, httplib::Response &res) {
    if (req.get_header_value_count("Host") != 1)
      return refuse(res, 400, "a request names its host once (one Host header)");
    // A page of another site whose name was made to point at this machine (DNS rebinding)
    // names its own site: only this server's address, localhost and the names given pass.
    std::vector<std::string> names = config_.host_names;
    names.push_back(req.local_addr);  // the address the client reached (0.0.0.0 reaches none)
    if (!host_names_server(req.get_header_value("Host"), names, port_, https())) {
      const std::string shown = config_.address == "0.0.0.0" ? req.local_addr : config_.address;
      return refuse(res, 403,
                    "this server answers requests for " + shown + ":" + std::to_string(port_) +
                        " only (or localhost, or a name given with --http-host)");
    }
    if (!framing_accepted(req, res))
      return false;
    if (req.has_param("token")) {
      take_token(req, res);
      return false;
    }
    Access access = access_of(req);
    if (access == Access::None) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refuse(res, 401,
                    "open the address karvon_host printed (it carries the access token), or "
                    "send the token as \"Authorization: Bearer TOKEN\"");
    }
    if (req.method != "GET" && req.method != "HEAD" && access != Access::Write)
      return refuse(res, 403, "this access can only read: commands are refused");
    return true;
  }

  // A body only where one belongs, framed one way, unencoded and within its limit.
  bool framing_accepted(const httplib::Request &req, httplib::Response &res) {
    const bool length = req.has_header("Content-Length"),
               chunked = req.has_header("Transfer-Encoding");
    uint64_t n = 0;
    if (length) {
      std::string v = req.get_header_value("Content-Length");
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() ||
          req.get_header_value_count("Content-Length") != 1)
        return refuse(res, 400, "Content-Length: give one number");
    }
    if (length && chunked)
      return refuse(res, 400, "a body is framed by Content-Length or chunked, not both");
    if (chunked && req.get_header_value("Transfer-Encoding") != "chunked")
      return refuse(res, 400, "Transfer-Encoding: only chunked");
    if (req.has_header("Content-Encoding"))
      return refuse(res, 415, "send the body without a Content-Encoding");
    if (req.method == "POST") {
      if (!length && !chunked)
        return refuse(res, 411, "give the body's length (Content-Length)");
      if (n > kMaxBody)
        return refuse(res, 413, "the request is too large");
    } else if (n > 0 || chunked) {
      return refuse(res, 400, "a " + req.method + " request takes no body");
    }
    return true;
  }

  // GET ...?token=T: the page keeps T in a cookie of this server's only, sent back by the
  // browser with every request of the page (SameSite=Strict: never with one another site
  // makes), and out of the script's reach (HttpOnly). The token leaves the address bar.
  void take_token(const httplib::Request &req, httplib::Response &res) {
    std::string given = req.get_param_value("token");
    if (req.method != "GET" || access_of_token(given) == Access::None) {
      res.set_header("WWW-Authenticate", "Bearer");
      return send_error(res, 401, "the token in the address is not this server's");
    }
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Set-Cookie", cookie_ + "=" + given + "; Path=/; HttpOnly; SameSite=Strict" +
                                     (https() ? "; Secure" : ""));
  }

  Access access_of_token(const std::string &given) const {
    // Both compared, each in constant time.
    const bool full = same_secret(given, config_.token);
    const bool read = !config_.read_token.empty() && same_secret(given, config_.read_token);
    if (full)
      return config_.readonly ? Access::Read : Access::Write;
    return read ? Access::Read : Access::None;
  }

  Access access_of(const httplib::Request &req) const {
    std::string authorization = req.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0)
      return access_of_token(std::string(trim(std::string_view(authorization).substr(7))));
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); i++) {
      std::string given = cookie_value(req.get_header_value("Cookie", i), cookie_);
      if (!given.empty())
        return access_of_token(given);
    }
    return Access::None;
  }

  // ---- the routes ------------------------------------------------------------------------------

  void routes() {
    for (size_t i = 0; i < kWebAssetCount; i++) {
      const WebAsset &a = kWebAssets[i];
      server_->Get(a.path, [&a](const httplib::Request &, httplib::Response &res) {
        res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
      });
    }
    server_->Get("/api/variables", [this](const httplib::Request &, httplib::Response &res) {
      send_json(res, 200, state_.variables());
    });
    server_->Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
      send_json(res, 200, state_.status());
    });
    server_->Get("/api/log",
                 [this](const httplib::Request &req, httplib::Response &res) { log(req, res); });
    server_->Get("/api/events",
                 [this](const httplib::Request &, httplib::Response &res) { events(res); });
    const std::pair<const char *, WebRequest::Verb> commands[] = {
        {"/api/force", WebRequest::Force},
        {"/api/set", WebRequest::Set},
        {"/api/release", WebRequest::Release}};
    for (const auto &[path, verb] : commands)
      server_->Post(path, [this, verb = verb](const httplib::Request &req, httplib::Response &res,
                                              const httplib::ContentReader &reader) {
        command(req, res, reader, verb);
      });
    server_->set_error_handler([](const httplib::Request &, httplib::Response &res) {
      if (res.body.empty())
        send_error(res, res.status,
                   res.status == 413 ? "the request is too large" : "no such resource");
    });
  }

  void log(const httplib::Request &req, httplib::Response &res) {
    int level = -2;
    uint64_t after = 0;
    auto number = [&](const char *key, uint64_t max, uint64_t &out) {
      if (!req.has_param(key))
        return true;
      std::string v = req.get_param_value(key);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return !v.empty() && ec == std::errc() && end == v.data() + v.size() && out <= max;
    };
    uint64_t l = 0;
    if (req.get_param_value("level") == "host")
      level = -1;
    else if (!number("level", LOG_LEVELS - 1, l))
      return send_error(res, 400,
                        "level: give a log level 0-" + std::to_string(LOG_LEVELS - 1) + " or host");
    else if (req.has_param("level"))
      level = static_cast<int>(l);
    if (!number("after", UINT64_MAX, after))
      return send_error(res, 400, "after: give a message index");
    send_json(res, 200, state_.log(level, after));
  }

  // Server-sent events: the whole state first, then each update's changes as the main thread
  // publishes them (the same bytes for every stream, built once), a comment now and then so
  // that a closed connection is noticed. At most max_streams_ at once, each on a stream worker
  // where there are some.
  void events(httplib::Response &res) {
    const bool own_worker = https() || t_stream_worker;
    if (!own_worker || streams_.fetch_add(1) >= max_streams_) {
      if (own_worker)
        streams_.fetch_sub(1);
      res.set_header("Retry-After", "5");
      return send_error(res, 503,
                        "already " + std::to_string(max_streams_) +
                            " event streams: close one (another tab?) and try again");
    }
    res.set_header("Cache-Control", "no-store");
    std::shared_ptr<WebState::Reader> reader = state_.open_stream();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, reader](size_t, httplib::DataSink &sink) {
          // The whole stream in this one call: the library looks at the socket twice around
          // every call of a provider, each event's cost again.
          for (;;) {
            std::vector<WebState::Event> events =
                state_.wait_events(*reader, std::chrono::milliseconds(500));
            if (state_.closed()) {
              sink.done();
              return true;
            }
            bool sent;
            if (events.empty()) {
              sent = sink.write(": idle\n\n", 8);
            } else if (events.size() == 1) {
              sent = sink.write(events[0]->data(), events[0]->size());
            } else {
              std::string chunk;
              for (const WebState::Event &e : events)
                chunk += *e;
              sent = sink.write(chunk.data(), chunk.size());
            }
            if (!sent)
              return false;
          }
        },
        [this, reader](bool) {
          state_.close_stream(reader);
          streams_.fetch_sub(1);
        });
  }

  void command(const httplib::Request &req, httplib::Response &res,
               const httplib::ContentReader &reader, WebRequest::Verb verb) {
    // Only a JSON body: a page of another site cannot send one without the browser asking this
    // server first (which it does not answer), so it cannot force a variable.
    if (!is_json_media_type(req.get_header_value("Content-Type")))
      return send_error(res, 415, "send the command as application/json");
    std::string text;
    bool too_large = false;
    bool read = reader([&](const char *data, size_t n) {
      too_large = text.size() + n > kMaxBody;
      if (!too_large)
        text.append(data, n);
      return !too_large;
    });
    if (too_large)
      return send_error(res, 413, "the request is too large");
    if (!read)
      return send_error(res, 400, "the body did not arrive whole");
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded())
      return send_error(res, 400, "the body is not JSON");
    if (!body.is_object())
      return send_error(res, 400, "the body must be a JSON object");
    if (verb == WebRequest::Release && body.contains("all")) {
      if (body.size() != 1 || body["all"] != true)
        return send_error(res, 400, "release takes {\"name\": NAME} or {\"all\": true}");
      return run(res, WebRequest::ReleaseAll, "", "");
    }
    const bool with_value = verb != WebRequest::Release;
    if (!body.contains("name") || !body["name"].is_string() ||
        body.size() != (with_value ? 2u : 1u) || (with_value && !body.contains("value")))
      return send_error(res, 400,
                        with_value ? "give {\"name\": NAME, \"value\": VALUE}"
                                   : "release takes {\"name\": NAME} or {\"all\": true}");
    std::string name = body["name"].get<std::string>();
    int var;
    std::string error;
    if (!lookup_variable(vars_, name, var, error))
      return send_error(res, status_of(naming_outcome(vars_, name)), error);
    std::string value;
    if (with_value &&
        !json_value_text(body["value"], vars_[static_cast<size_t>(var)], value, error))
      return send_error(res, 400, error);
    run(res, verb, name, value);
  }

  void run(httplib::Response &res, WebRequest::Verb verb, std::string name, std::string value) {
    send_reply(res, state_.submit(verb, std::move(name), std::move(value)));
  }

  const WebConfig config_;
  WebState &state_;
  const std::vector<Variable> &vars_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false}, stopping_{false};
  std::atomic<int> streams_{0};
  int max_connections_ = 0, max_streams_ = 0;
  int port_ = 0;
  std::string cookie_;  // the token's cookie, named for the port: one per server on a machine
};

}  // namespace

std::unique_ptr<WebServer> WebServer::start(const WebConfig &config, WebState &state,
                                            const std::vector<Variable> &vars, int &bound_port,
                                            std::string &error) {
  auto server = std::make_unique<HttpWebServer>(config, state, vars);
  if (!server->listen(bound_port, error))
    return nullptr;
  return server;
}

bool WebServer::has_https(std::string &why) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  why.clear();
  return true;
#else
  why =
      "this build of the program serves plain HTTP only (the Windows build is made without "
      "OpenSSL): serve it on loopback, or behind a proxy that speaks HTTPS";
  return false;
#endif
}

}  // namespace host
