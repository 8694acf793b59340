// Who may use the web workbench and what a request must look like before the server reads it:
// the access tokens, the names a request may give as its host, the media type of a command,
// the shape of a request's head and body, and the page's content security policy. None of it
// needs the HTTP library.
#include <array>
#include <cstdint>

#include "host/http.h"
#include "host/os.h"

namespace host {

namespace {

// Maps only A to Z, whatever the locale, so bytes above 127 (UTF-8 text) pass unchanged and
// compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

// A token travels in a URL, a cookie and a header: only characters that need no quoting there.
bool token_character(char c) {
  // None of these is ';', '=' or white space, the characters cookie_value splits and trims at, so
  // a token comes back from a Cookie header whole.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool parse_decimal(std::string_view text, uint64_t &out) {
  // Eighteen digits stay below 10^18, which fits 64 bits, so the sum below cannot overflow.
  // Leading zeros count towards the limit; an empty text, a sign or a space is refused.
  if (text.empty() || text.size() > 18)
    return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// A chunk size line's number: hexadecimal digits, then an optional extension after ';'.
bool parse_chunk_size(std::string_view line, uint64_t &out) {
  line = trim(line.substr(0, line.find(';')));
  // Fifteen hexadecimal digits stay below 2^60, so the caller can add the size to an offset or a
  // total without wrapping.
  if (line.empty() || line.size() > 15)
    return false;
  out = 0;
  for (char c : line) {
    int d = hex_digit(c);
    if (d < 0)
      return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// Where a chunked body that starts at `at` ends, or Incomplete / TooLarge / Malformed.
RequestShape chunked_body_shape(std::string_view bytes, size_t at, size_t max_body) {
  // At the top of each round `at` is the offset of a size line and never lies past the end of
  // `bytes`. For a body "5\r\nhello\r\n0\r\n\r\n" starting at 0 it moves to 3 (the data), then 10
  // (the next size line), then 13, where the empty line completes the body.
  uint64_t total = 0;
  for (;;) {
    size_t eol = bytes.find("\r\n", at);
    // A size line may still be arriving, but once more than 64 bytes follow `at` without a line
    // end it is taken as malformed instead of being waited for.
    if (eol == std::string_view::npos)
      return bytes.size() - at > 64 ? RequestShape::Malformed : RequestShape::Incomplete;
    uint64_t size = 0;
    if (!parse_chunk_size(bytes.substr(at, eol - at), size))
      return RequestShape::Malformed;
    at = eol + 2;
    if (size == 0) {
      // The trailer section: nothing, or header lines, up to an empty line.
      if (bytes.substr(at, 2) == "\r\n")
        return RequestShape::Complete;
      // With fewer than two bytes after the last size line, the empty line cannot yet be told from
      // the start of a trailer.
      if (bytes.size() < at + 2)
        return RequestShape::Incomplete;
      return bytes.find("\r\n\r\n", at) != std::string_view::npos ? RequestShape::Complete
                                                                  : RequestShape::Incomplete;
    }
    // The total is checked before the chunk's data is waited for, so a body over the limit is
    // refused as soon as the size line that exceeds it has arrived.
    total += size;
    if (total > max_body)
      return RequestShape::TooLarge;
    if (bytes.size() < at + size + 2)
      return RequestShape::Incomplete;
    at += static_cast<size_t>(size) + 2;
  }
}

// ---- SHA-256 (FIPS 180-4), for the hashes of the page's inline scripts ----------------------

constexpr std::array<uint32_t, 64> kSha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31, since a shift by 32 is undefined; the calls here pass constants from 2 to
// 25.
uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one block into the running state `h`, so blocks must come in order, each with 64 readable
// bytes at `block`.
void sha256_block(std::array<uint32_t, 8> &h, const uint8_t *block) {
  uint32_t w[64];
  // The words are read big-endian byte by byte, so the result does not depend on the machine's
  // byte order. The casts come before the shifts because a plain byte would be promoted to a
  // signed int, which a shift by 24 can overflow.
  for (int i = 0; i < 16; i++)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working variable is `k` because `h` already names the state.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = k + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                  ((e & f) ^ (~e & g)) + kSha256Rounds[static_cast<size_t>(i)] + w[i];
    uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    // The moves run from the last variable to the first, so that each takes its neighbour's old
    // value; `e` needs the old `d` before `d` is replaced.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const uint32_t add[8] = {a, b, c, d, e, f, g, k};
  for (size_t i = 0; i < 8; i++)
    h[i] += add[i];
}

// Each group of three bytes becomes four digits, with '=' standing for the bytes a short last
// group lacks: the single byte 0x4D gives "TQ==". A 32-byte digest gives 44 characters, the last
// of them '='.
std::string base64(const uint8_t *bytes, size_t size) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < size)
      v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < size)
      v |= bytes[i + 2];
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < size ? digits[v >> 6 & 63] : '=';
    out += i + 2 < size ? digits[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::string sha256_base64(std::string_view text) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The padding is a 0x80 byte, zeros up to 56 modulo 64, then the length in eight bytes, which
  // ends on a block boundary. A 3-byte text fills one block; a 56-byte text has no room left for
  // the length and takes two.
  std::string padded(text);
  padded += static_cast<char>(0x80);
  while (padded.size() % 64 != 56)
    padded += '\0';
  // The length counts the text's own bits, not the padding, and is appended with its highest byte
  // first.
  uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
  for (int i = 7; i >= 0; i--)
    padded += static_cast<char>(bits >> (8 * i) & 0xFF);
  for (size_t at = 0; at < padded.size(); at += 64)
    sha256_block(h, reinterpret_cast<const uint8_t *>(padded.data()) + at);
  uint8_t digest[32];
  for (size_t i = 0; i < 8; i++)
    for (size_t b = 0; b < 4; b++)
      digest[4 * i + b] = static_cast<uint8_t>(h[i] >> (24 - 8 * b));
  return base64(digest, sizeof digest);
}

std::string new_access_token() {
  unsigned char raw[16];
  // An empty result means that no token could be made; a caller must not use it as one.
  if (!os::random_bytes(raw, sizeof raw))
    return "";
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  return token;
}

bool read_access_token(const std::string &path, std::string &token, std::string &error) {
  std::string text;
  if (!read_file(path, text, error, 4096))
    return false;
  std::string_view rest = text;
  // Trimming also drops the '\r' of a file with Windows line ends. Whatever follows the first line
  // is ignored.
  std::string_view line = trim(take_line(rest));
  bool usable = line.size() >= kMinTokenLength && line.size() <= kMaxTokenLength;
  for (char c : line)
    usable = usable && token_character(c);
  if (!usable) {
    // Never the file's content: it may be a secret that is only mistyped.
    error = "its first line must be the token: " + std::to_string(kMinTokenLength) + " to " +
            std::to_string(kMaxTokenLength) + " letters, digits or - . _ ~";
    return false;
  }
  // Assigned only once the line has passed the checks, so a failure leaves the caller's `token` as
  // it was.
  token = line;
  return true;
}

bool is_loopback_address(std::string_view address) { return address.substr(0, 4) == "127."; }

bool host_names_server(std::string_view host, const std::vector<std::string> &names, int port,
                       bool https) {
  // The part after the last colon must be exactly the port listened on. With port 8080,
  // "localhost:8080" passes this step and "localhost" fails; with port 443 and HTTPS, "localhost"
  // passes.
  size_t colon = host.rfind(':');
  std::string_view name = host.substr(0, colon);
  uint64_t given = 0;
  if (colon != std::string_view::npos) {
    if (!parse_decimal(host.substr(colon + 1), given) || given != static_cast<uint64_t>(port))
      return false;
  } else if (port != (https ? 443 : 80)) {
    return false;  // without a port the scheme's own is meant
  }
  if (same_text_ignoring_case(name, "localhost"))
    return true;
  // An IP address in the header counts only when `names` holds it, so the caller has to put the
  // address reached there.
  for (const std::string &n : names)
    if (same_text_ignoring_case(name, n))
      return true;
  return false;
}

bool is_json_media_type(std::string_view content_type) {
  return same_text_ignoring_case(trim(content_type.substr(0, content_type.find(';'))),
                                 "application/json");
}

// The first cookie whose whole name matches wins, and case matters. Only the first '=' divides
// name from value, so a value may contain more of them. A cookie with an empty value looks the
// same as none.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = trim(header.substr(0, end));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
      return std::string(trim(pair.substr(eq + 1)));
    // Without the test for npos, adding 1 would wrap to 0 and the same last pair would be read
    // forever.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
  }
  return "";
}

RequestShape request_shape(std::string_view bytes, size_t max_head, size_t max_body) {
  size_t head_end = bytes.find("\r\n\r\n");
  // A blank line found beyond the limit also ends as TooLarge, because the bytes then already
  // number more than `max_head`.
  if (head_end == std::string_view::npos || head_end + 4 > max_head)
    return bytes.size() > max_head ? RequestShape::TooLarge : RequestShape::Incomplete;
  // Keeps the line end of the last header line but not the blank line after it.
  std::string_view head = bytes.substr(0, head_end + 2);
  take_line(head);  // the request line
  std::string_view length, encoding;
  bool expects = false;
  while (!head.empty()) {
    std::string_view line = take_line(head);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (same_text_ignoring_case(key, "Content-Length"))
      length = value;
    else if (same_text_ignoring_case(key, "Transfer-Encoding"))
      encoding = value;
    else if (same_text_ignoring_case(key, "Expect"))
      expects = true;
  }
  const size_t body = head_end + 4;
  // A client that waits for "100 Continue" sends its body only after it: the server reads it.
  // A framing the server refuses is for it to answer too.
  if (expects)
    return RequestShape::Complete;
  // Only a lone "chunked" without a Content-Length is measured here; "gzip, chunked", for
  // instance, counts as complete with its head.
  if (!encoding.empty())
    return same_text_ignoring_case(encoding, "chunked") && length.empty()
               ? chunked_body_shape(bytes, body, max_body)
               : RequestShape::Complete;
  uint64_t n = 0;
  // Without a length there is no body to wait for, and one that is not a number is left to the
  // server.
  if (length.empty() || !parse_decimal(length, n))
    return RequestShape::Complete;
  if (n > max_body)
    return RequestShape::TooLarge;
  // `n` is at most `max_body` here. For "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" the body
  // starts at 38, so the request is complete from 40 bytes on; further bytes do not matter.
  return bytes.size() >= body + n ? RequestShape::Complete : RequestShape::Incomplete;
}

std::string page_security_policy(std::string_view page) {
  // Browsers hash the exact text between the tags, white space included, so the policy must be
  // built from the very bytes that are served.
  std::string scripts;
  for (size_t at = page.find("<script"); at != std::string_view::npos;
       at = page.find("<script", at + 1)) {
    // A script tag left open ends the scan; no hash is added from there on.
    size_t open_end = page.find('>', at);
    size_t close = page.find("</script>", at);
    if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end)
      break;
    // A script loaded through src= needs no hash, as 'self' in the policy already admits the
    // program's own files.
    std::string_view tag = page.substr(at, open_end - at);
    if (tag.find("src=") == std::string_view::npos)
      scripts += " 'sha256-" + sha256_base64(page.substr(open_end + 1, close - open_end - 1)) + "'";
  }
  // Scripts only from the program itself or the page's own inline ones, by their hashes;
  // styles may be inline (they run nothing); nothing may frame the page or be framed.
  return "default-src 'self'; script-src 'self'" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace host
