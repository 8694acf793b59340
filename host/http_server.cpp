// The web workbench's HTTP server: the embedded page, the JSON API and the event stream.
#include <httplib.h>

#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/http.h"

namespace host {

namespace {

using nlohmann::json;

// A command's body is a small object; anything larger is refused before it is read.
constexpr size_t kMaxBody = 16 * 1024;

void send_json(httplib::Response &res, int code, const std::string &body) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

void send_error(httplib::Response &res, int code, const std::string &message) {
  send_json(res, code, json{{"error", message}}.dump());
}

// A value as the command line would have it typed: a string is the IEC text; a number, for a
// type whose JSON value is one, as written; a boolean, for a BOOL, TRUE or FALSE.
bool value_text(const json &v, const Variable &var, std::string &out, std::string &error) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  bool boolean = var.type.code % KARVON_TYPE_SLOTS == KARVON_TYPE_BOOL;
  if (v.is_number() && takes_json_number(var.type))
    out = v.dump();
  else if (v.is_boolean() && boolean)
    out = v.get<bool>() ? "TRUE" : "FALSE";
  else if (v.is_number() || v.is_boolean())
    error =
        "value: give " + var.name + "'s " + type_name(var.type) + " as its IEC text in a string";
  else
    error = "value: give a string, a number or a boolean";
  return error.empty();
}

class HttpWebServer final : public WebServer {
 public:
  HttpWebServer(WebState &state, const std::vector<Variable> &vars) : state_(state), vars_(vars) {}
  ~HttpWebServer() override { stop(); }

  bool listen(const std::string &address, int port, int &bound_port, std::string &error) {
    routes();
    server_.set_payload_max_length(kMaxBody);
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    if (port == 0)
      bound_port = server_.bind_to_any_port(address);
    else
      bound_port = server_.bind_to_port(address, port) ? port : -1;
    if (bound_port <= 0) {
      error = "cannot listen on " + address + ":" + std::to_string(port) +
              " (in use, or not an address of this machine)";
      return false;
    }
    // On a loopback address, a request must name this server as its host: a page of another
    // site whose name was made to point at 127.0.0.1 (DNS rebinding) names its own.
    if (address.rfind("127.", 0) == 0) {
      std::string suffix = ":" + std::to_string(bound_port);
      hosts_ = {address + suffix, "localhost" + suffix};
      server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        std::string host = req.get_header_value("Host");
        for (const std::string &h : hosts_)
          if (host == h)
            return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, 403, "this server answers requests for " + hosts_[0] + " only");
        return httplib::Server::HandlerResponse::Handled;
      });
    }
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_.store(true);
    });
    // A stop before the server thread has begun to serve would be missed by the library and
    // the thread would serve on: wait until it is running (within microseconds).
    while (!server_.is_running() && !finished_.load())
      std::this_thread::yield();
    return true;
  }

  void stop() override {
    state_.close();  // the event streams end, so that the server's threads can
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void routes() {
    for (size_t i = 0; i < kWebAssetCount; i++) {
      const WebAsset &a = kWebAssets[i];
      server_.Get(a.path, [&a](const httplib::Request &, httplib::Response &res) {
        res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
      });
    }
    server_.Get("/api/variables", [this](const httplib::Request &, httplib::Response &res) {
      send_json(res, 200, state_.variables());
    });
    server_.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
      send_json(res, 200, state_.status());
    });
    server_.Get("/api/log",
                [this](const httplib::Request &req, httplib::Response &res) { log(req, res); });
    server_.Get("/api/events",
                [this](const httplib::Request &, httplib::Response &res) { events(res); });
    server_.Post("/api/force", [this](const httplib::Request &req, httplib::Response &res) {
      command(req, res, WebRequest::Force);
    });
    server_.Post("/api/set", [this](const httplib::Request &req, httplib::Response &res) {
      command(req, res, WebRequest::Set);
    });
    server_.Post("/api/release", [this](const httplib::Request &req, httplib::Response &res) {
      command(req, res, WebRequest::Release);
    });
    server_.set_error_handler([](const httplib::Request &, httplib::Response &res) {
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

  // Server-sent events: the latest state whenever the main thread publishes (at the buffer
  // rate, coalesced: a reader that falls behind gets only the newest), a comment now and then
  // so that a closed connection is noticed.
  void events(httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [this, seen = uint64_t{0}](size_t, httplib::DataSink &sink) mutable {
          std::string event = state_.wait_event(seen, std::chrono::milliseconds(500));
          if (state_.closed()) {
            sink.done();
            return true;
          }
          std::string chunk = event.empty() ? std::string(": idle\n\n") : "data: " + event + "\n\n";
          return sink.write(chunk.data(), chunk.size());
        });
  }

  void command(const httplib::Request &req, httplib::Response &res, WebRequest::Verb verb) {
    // Only a JSON body: a page of another site cannot send one without the browser asking this
    // server first (which it does not answer), so it cannot force a variable.
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0)
      return send_error(res, 415, "send the command as application/json");
    json body = json::parse(req.body, nullptr, false);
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
      return send_error(res, find_variable(vars_, name) < 0 ? 404 : 400, error);
    std::string value;
    if (with_value && !value_text(body["value"], vars_[static_cast<size_t>(var)], value, error))
      return send_error(res, 400, error);
    run(res, verb, name, value);
  }

  void run(httplib::Response &res, WebRequest::Verb verb, std::string name, std::string value) {
    bool unavailable = false;
    Reply r = state_.submit(verb, std::move(name), std::move(value), unavailable);
    if (r.ok)
      return send_json(res, 200, json{{"ok", true}, {"text", r.text}}.dump());
    // The command's own refusal ("bad value ...", "X is not forced", "nothing is forced") is
    // the request's fault; a release of what is not forced conflicts with the state.
    bool release = verb == WebRequest::Release || verb == WebRequest::ReleaseAll;
    int code = unavailable ? 503 : release ? 409 : 400;
    send_error(res, code, r.text);
  }

  WebState &state_;
  const std::vector<Variable> &vars_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::vector<std::string> hosts_;  // the Host headers accepted; empty: any
};

}  // namespace

std::unique_ptr<WebServer> WebServer::start(const std::string &address, int port, WebState &state,
                                            const std::vector<Variable> &vars, int &bound_port,
                                            std::string &error) {
  auto server = std::make_unique<HttpWebServer>(state, vars);
  if (!server->listen(address, port, bound_port, error))
    return nullptr;
  return server;
}

}  // namespace host
