// Who may use the web workbench, checked without a server: the shape of a request before it is
// read, the Host header, the media type, the cookie, the token file, the page's script hashes,
// and the options that go together.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/http.h"
#include "tests/fixtures.h"

using namespace host;

namespace {

// Small limits, so that short requests can cross them: a body of 65 bytes is already one too long.
constexpr size_t kHead = 1024, kBody = 64;

// Feeds request_shape the bytes received so far, as a server would between reads, and checks
// whether it would wait, go on or refuse.
TEST(HostAccess, RequestShapeWaitsForTheWholeRequestWithinItsLimits) {
  struct Case {
    const char *what;
    std::string bytes;
    RequestShape shape;
  };
  // Neither head has its closing blank line, so each case can add headers of its own and decide
  // whether the head ends.
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: h\r\n";
  const std::string post = "POST /api/force HTTP/1.1\r\nHost: h\r\n";
  // Chunk sizes are hexadecimal. "10" announces 16 bytes, so three are only a part. "20" and "21"
  // make 32 + 33 = 65, over the limit of 64, and the answer is TooLarge before any byte of the
  // second chunk has come. The announced Content-Length of 65 is likewise refused without its
  // body.
  const Case cases[] = {
      {"a head not yet ended", get, RequestShape::Incomplete},
      {"a head", get + "\r\n", RequestShape::Complete},
      {"a head over its limit", get + "X: " + std::string(kHead, 'y'), RequestShape::TooLarge},
      {"an ended head over its limit", get + "X: " + std::string(kHead, 'y') + "\r\n\r\n",
       RequestShape::TooLarge},
      {"part of a body", post + "content-length: 5\r\n\r\nabc", RequestShape::Incomplete},
      {"a body", post + "Content-Length: 5\r\n\r\nabcde", RequestShape::Complete},
      {"a body announced over its limit", post + "Content-Length: 65\r\n\r\n",
       RequestShape::TooLarge},
      {"chunks",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
       RequestShape::Complete},
      {"chunks and trailers",
       post + "Transfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\nT: v\r\n\r\n",
       RequestShape::Complete},
      {"chunks without the final line", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n",
       RequestShape::Incomplete},
      {"part of a chunk", post + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
       RequestShape::Incomplete},
      {"chunks over the body's limit",
       post + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n",
       RequestShape::TooLarge},
      {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       RequestShape::Malformed},
      // The server itself answers these: they are let through once the head is there.
      {"a client waiting for 100 Continue",
       post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", RequestShape::Complete},
      {"two framings", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       RequestShape::Complete},
      {"a length that is no number", post + "Content-Length: 5x\r\n\r\n", RequestShape::Complete},
  };
  for (const Case &c : cases)
    EXPECT_EQ(request_shape(c.bytes, kHead, kBody), c.shape) << c.what;
}

// A Host header passes only when its name is one of the server's and its port is exactly the
// served one. Names compare without regard to case, and as a whole: a known name at the front of a
// longer one does not count.
TEST(HostAccess, HostHeaderMustNameThisServerAndItsPort) {
  // localhost is not in this list, yet the cases below expect it to be accepted: host_names_server
  // knows it by itself.
  const std::vector<std::string> names = {"127.0.0.1", "plc.example.lan"};
  struct Case {
    const char *host;
    int port;
    bool https, accepted;
  };
  // A header without a port means the scheme's default, so plain "localhost" matches port 443 with
  // https and fails without it. A colon with nothing after it is refused rather than read as the
  // default.
  const Case cases[] = {
      {"127.0.0.1:8080", 8080, false, true},
      {"LOCALHOST:8080", 8080, false, true},
      {"PLC.example.lan:8080", 8080, false, true},
      {"rebind.example:8080", 8080, false, false},
      {"localhost.rebind.example:8080", 8080, false, false},
      {"127.0.0.1:8081", 8080, false, false},
      {"127.0.0.1:08080x", 8080, false, false},
      {"127.0.0.1:", 8080, false, false},
      {"127.0.0.1", 8080, false, false},  // no port: port 80 is meant
      {"127.0.0.1", 80, false, true},
      {"localhost", 443, true, true},
      {"localhost", 443, false, false},
      {"", 8080, false, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(host_names_server(c.host, names, c.port, c.https), c.accepted) << c.host;
}

TEST(HostAccess, OnlyJsonIsACommandsMediaType) {
  // Case, surrounding blanks and parameters after the semicolon make no difference.
  for (const char *json : {"application/json", "Application/JSON",
                           "application/json; charset=utf-8", " application/json ;x=y"})
    EXPECT_TRUE(is_json_media_type(json)) << json;
  // The type must match as a whole, so longer names that begin alike fail, as does a list of two
  // types. An HTML form can send text/plain and the urlencoded type, but not JSON.
  for (const char *other : {"", "application/jsonfoo", "application/json-seq", "text/plain",
                            "application/x-www-form-urlencoded", "application/json, text/plain"})
    EXPECT_FALSE(is_json_media_type(other)) << other;
}

// The cookie's name ends in a port here, and browsers do not keep cookies apart by port, so a
// lookup for port 80 can meet the cookie of port 8080. Neither a longer name nor one with a prefix
// may match, and the blank before the semicolon is not part of the value.
TEST(HostAccess, CookieOfItsOwnNameOnly) {
  EXPECT_EQ(cookie_value("a=1; karvon_token_80=abc ;b=2", "karvon_token_80"), "abc");
  EXPECT_EQ(cookie_value("karvon_token_8080=abc", "karvon_token_80"), "");
  EXPECT_EQ(cookie_value("xkarvon_token_80=abc", "karvon_token_80"), "");
  EXPECT_EQ(cookie_value("", "karvon_token_80"), "");
  EXPECT_TRUE(same_secret("0123456789abcdef", "0123456789abcdef"));
  // One character short, one too many and none at all: a common beginning is not enough.
  EXPECT_FALSE(same_secret("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(same_secret("0123456789abcdef0", "0123456789abcdef"));
  EXPECT_FALSE(same_secret("", "0123456789abcdef"));
}

TEST(HostAccess, TokenFileGivesItsFirstLineAndNeverShowsIt) {
  ScopedTempDir dir("karvon_token_");
  // Binary mode keeps "\r\n" as written on every system, so the test decides which line ends the
  // reader meets.
  auto write = [](const char *name, const std::string &text) {
    std::ofstream(name, std::ios::binary) << text;
  };
  // The leading blanks, the carriage return and the second line must all be gone from the token,
  // which leaves 18 characters.
  write("good", "  Aa0-._~bcdefghijkl\r\nsecond line\n");
  write("short", "s3cr3t-but-short\n");
  write("spaced", "a token with spaces in it\n");
  std::string token, error;
  ASSERT_TRUE(read_access_token("good", token, error)) << error;
  EXPECT_EQ(token, "Aa0-._~bcdefghijkl");
  EXPECT_TRUE(read_access_token("short", token, error));  // 16 characters: the shortest
  // Now 15 characters, one below the shortest allowed.
  write("short", "s3cr3t-but-shor\n");
  // A wrong length and a forbidden character give the same message, which states the rule. The
  // checks below look for pieces of each file's text, because an error may end up in a terminal or
  // a log and must not quote the token.
  for (const char *name : {"short", "spaced"}) {
    EXPECT_FALSE(read_access_token(name, token, error)) << name;
    EXPECT_NE(error.find("16 to 256"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(error.find("spaces"), std::string::npos) << error;
  }
  EXPECT_FALSE(read_access_token("missing", token, error));
  EXPECT_EQ(error, "no such file");
}

TEST(HostAccess, PagePolicyAllowsItsInlineScriptsByTheirHashes) {
  // FIPS 180-4's examples, the second across the padding's block boundary.
  EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The message is 56 bytes. With the padding's 1 byte and the 8 of the length it comes to 65, one
  // more than a block of 64, so a second block is needed.
  EXPECT_EQ(sha256_base64("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE=");
  // One script by its src and two inline ones: just the inline ones need a hash, since 'self'
  // already covers the server's own file.
  std::string policy = page_security_policy(
      "<script src=\"/uplot.js\"></script>\n<script>abc</script><script type=\"module\">"
      "</script>");
  // The hashes are expected in the order of the scripts on the page, so a change of that order in
  // page_security_policy fails here.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' "
                        "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            std::string::npos)
      << policy;
  // rfind from position 0 can match only at the start, so this asks that the policy begin with
  // default-src.
  EXPECT_EQ(policy.rfind("default-src 'self';", 0), 0u) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
}

// Runs whole command lines through parse_options, for rules that concern several options at once
// and not the form of a single one.
TEST(HostAccess, OptionsOfTheWorkbenchGoTogether) {
  struct Case {
    std::vector<const char *> args;
    const char *error;  // "" when accepted
  };
  // A bare port needs no token, but an address beyond loopback does, and a read token alone does
  // not satisfy that. The error is matched as a part of the message, so its wording around that
  // part may change.
  const Case cases[] = {
      {{"--http", "0", "--http-token-file", "t", "--http-read-token-file", "r", "--http-readonly",
        "--http-host", "plc.example.lan", "--http-cert", "c", "--http-key", "k"},
       ""},
      {{"--http", "0.0.0.0:8080", "--http-token-file", "t"}, ""},
      {{"--http", "0.0.0.0:8080"}, "serving beyond this machine needs --http-token-file"},
      {{"--http", "192.168.1.5:8080", "--http-read-token-file", "r"},
       "serving beyond this machine needs --http-token-file"},
      {{"--http-token-file", "t"}, "go with --http"},
      {{"--http-readonly"}, "go with --http"},
      {{"--http", "0", "--http-cert", "c"}, "--http-cert and --http-key go together"},
      {{"--http", "0", "--http-host", "plc/../x"}, "--http-host 'plc/../x'"},
      {{"--http", "0", "--http-token-file", ""}, "--http-token-file '': give a file"},
  };
  for (const Case &c : cases) {
    // The arguments start with the program's name, as main receives them.
    std::vector<const char *> argv = {"karvon_host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options opt;
    std::string error;
    bool ok = parse_options(static_cast<int>(argv.size()), argv.data(), opt, error);
    // Checked apart from the text below, because find("") succeeds on any message and would let a
    // refused line pass as accepted.
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.args[0] << " " << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  Options opt;
  const char *argv[] = {"karvon_host", "--http", "0", "--http-host", "a.lan", "--http-host", "b"};
  std::string error;
  // 7 is the number of entries in argv and must follow any change to it. A repeated --http-host
  // adds a name, in the order given, instead of replacing the one before.
  ASSERT_TRUE(parse_options(7, argv, opt, error)) << error;
  EXPECT_EQ(opt.http_hosts, (std::vector<std::string>{"a.lan", "b"}));
}

}  // namespace
