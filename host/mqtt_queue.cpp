// The queue on disk of the messages waiting for the broker.
//
// Offsets given out are logical: they only grow, while the file itself is emptied once every
// message in it was acknowledged, and rewritten from its oldest message on when it grows past
// twice its bound, so that a long run keeps it small.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/mqtt.h"

namespace host {

namespace {

constexpr char kMagic[4] = {'K', 'M', 'Q', '1'};
constexpr uint64_t kHeader = 24;      // magic, 4 bytes spare, head, next sequence number
constexpr uint64_t kRecordHead = 12;  // topic length, payload length, CRC-32
constexpr uint32_t kMaxField = 1u << 20;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}

bool write_header(os::FileHandle f, uint64_t head_pos, uint64_t next_seq) {
  uint8_t h[kHeader] = {};
  std::memcpy(h, kMagic, 4);
  put64(h + 8, head_pos);
  put64(h + 16, next_seq);
  return os::write_file_at(f, 0, h, sizeof h);
}

// The sequence number a payload starts with ({"seq":N,...}), or 0.
uint64_t seq_of(const std::string &payload) {
  constexpr std::string_view lead = "{\"seq\":";
  if (payload.compare(0, lead.size(), lead) != 0)
    return 0;
  uint64_t n = 0;
  for (size_t i = lead.size(); i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; i++)
    n = n * 10 + static_cast<uint64_t>(payload[i] - '0');
  return n;
}

// The record at file position `pos` of a file of `size` bytes: its topic, payload and length;
// false when it is not whole or its CRC does not hold.
bool read_record(os::FileHandle f, uint64_t pos, uint64_t size, std::string &topic,
                 std::string &payload, uint64_t &length, bool check) {
  uint8_t h[kRecordHead];
  if (pos + kRecordHead > size || !os::read_file_at(f, pos, h, sizeof h))
    return false;
  uint32_t tn = get32(h), pn = get32(h + 4);
  if (tn > kMaxField || pn > kMaxField || pos + kRecordHead + tn + pn > size)
    return false;
  topic.resize(tn);
  payload.resize(pn);
  if ((tn && !os::read_file_at(f, pos + kRecordHead, topic.data(), tn)) ||
      (pn && !os::read_file_at(f, pos + kRecordHead + tn, payload.data(), pn)))
    return false;
  if (check) {
    uint32_t crc = crc32(0, h, 8);
    crc = crc32(crc, topic.data(), tn);
    crc = crc32(crc, payload.data(), pn);
    if (crc != get32(h + 8))
      return false;
  }
  length = kRecordHead + tn + pn;
  return true;
}

}  // namespace

DiskQueue::~DiskQueue() {
  if (file_ != os::kNoFile) {
    save();
    os::close_file(file_);
  }
}

bool DiskQueue::open(const std::string &path, uint64_t limit_bytes, std::string &error) {
  path_ = path;
  limit_ = limit_bytes;
  file_ = os::open_private_file(path, false, error);
  if (file_ == os::kNoFile)
    return false;
  uint64_t size = os::file_size(file_);
  uint8_t h[kHeader];
  if (size < kHeader) {
    if (!os::truncate_file(file_, 0) || !write_header(file_, kHeader, 1)) {
      error = os::last_file_error();
      return false;
    }
    head_ = tail_ = kHeader;
    return true;
  }
  if (!os::read_file_at(file_, 0, h, sizeof h) || std::memcmp(h, kMagic, 4) != 0) {
    error = "it is not a queue of this program's (remove it to start an empty one)";
    return false;
  }
  head_ = get64(h + 8);
  next_seq_ = std::max<uint64_t>(1, get64(h + 16));
  if (head_ < kHeader || head_ > size) {
    error = "its header is damaged (remove it to start an empty one)";
    return false;
  }
  // What a crash left half written at the end is cut off; everything before it is kept.
  uint64_t pos = head_, length = 0;
  std::string topic, payload;
  while (read_record(file_, pos, size, topic, payload, length, true)) {
    pos += length;
    count_++;
    next_seq_ = std::max(next_seq_, seq_of(payload) + 1);
  }
  tail_ = pos;
  if (tail_ < size && !os::truncate_file(file_, tail_)) {
    error = os::last_file_error();
    return false;
  }
  return true;
}

bool DiskQueue::append(const std::string &topic, const std::string &members) {
  const std::string payload = "{\"seq\":" + std::to_string(next_seq_) + "," + members + "}";
  const uint64_t length = kRecordHead + topic.size() + payload.size();
  if (pending_bytes() + length > limit_ || topic.size() > kMaxField || payload.size() > kMaxField) {
    dropped_++;
    return false;
  }
  if (tail_ - base_ + length > 2 * limit_ + kHeader && !compact()) {
    dropped_++;
    return false;
  }
  std::string record(kRecordHead, '\0');
  auto *h = reinterpret_cast<uint8_t *>(record.data());
  put32(h, static_cast<uint32_t>(topic.size()));
  put32(h + 4, static_cast<uint32_t>(payload.size()));
  uint32_t crc = crc32(0, h, 8);
  crc = crc32(crc, topic.data(), topic.size());
  put32(h + 8, crc32(crc, payload.data(), payload.size()));
  record += topic;
  record += payload;
  if (!os::write_file_at(file_, tail_ - base_, record.data(), record.size())) {
    error_ = "writing " + path_ + ": " + os::last_file_error();
    os::truncate_file(file_, tail_ - base_);
    dropped_++;
    return false;
  }
  tail_ += length;
  count_++;
  next_seq_++;
  dirty_ = true;
  return true;
}

bool DiskQueue::read(uint64_t offset, std::string &topic, std::string &payload, uint64_t &next) {
  uint64_t length = 0;
  if (offset < head_ || offset >= tail_ ||
      !read_record(file_, offset - base_, tail_ - base_, topic, payload, length, false))
    return false;
  next = offset + length;
  return true;
}

void DiskQueue::acknowledge(uint64_t offset) {
  if (offset <= head_ || offset > tail_)
    return;
  head_ = offset;
  if (count_ > 0)
    count_--;
  dirty_ = true;
  if (head_ == tail_ && os::truncate_file(file_, kHeader)) {
    // Empty: the file starts over, the offsets go on growing.
    base_ = head_ - kHeader;
    save();
  }
}

void DiskQueue::save() {
  if (!dirty_ || file_ == os::kNoFile)
    return;
  if (!write_header(file_, head_ - base_, next_seq_) || !os::sync_file(file_))
    error_ = "writing " + path_ + ": " + os::last_file_error();
  dirty_ = false;
}

// Rewrites the file from its oldest waiting message on: a new file beside it, synced, then
// renamed over it, so that a crash leaves one or the other whole.
bool DiskQueue::compact() {
  const std::string tmp = path_ + ".tmp";
  std::remove(tmp.c_str());  // one left by a crash, or a link planted: removed, not followed
  std::string why;
  os::FileHandle out = os::open_private_file(tmp, true, why);
  if (out == os::kNoFile) {
    error_ = "compacting " + path_ + ": " + why;
    return false;
  }
  bool ok = write_header(out, kHeader, next_seq_);
  std::string chunk(65536, '\0');
  for (uint64_t at = head_; ok && at < tail_;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), tail_ - at));
    ok = os::read_file_at(file_, at - base_, chunk.data(), n) &&
         os::write_file_at(out, kHeader + (at - head_), chunk.data(), n);
    at += n;
  }
  ok = ok && os::sync_file(out);
  os::close_file(out);
  // Closed before the rename: Windows renames no file that is open.
  os::close_file(file_);
  file_ = os::kNoFile;
  if (ok && os::replace_file(tmp, path_, why)) {
    base_ = head_ - kHeader;
  } else {
    error_ = "compacting " + path_ + ": " + (ok ? why : os::last_file_error());
    std::remove(tmp.c_str());
    ok = false;
  }
  file_ = os::open_private_file(path_, false, why);
  if (file_ == os::kNoFile) {
    error_ = "reopening " + path_ + ": " + why;
    return false;
  }
  return ok;
}

}  // namespace host
