// Private files of the state directory on Windows.
// The real Windows headers, with the library's access list for the running account only.
#include "platform/win32.h"

#include <cstdio>

#include "host/os.h"

namespace host::os {

namespace {

std::string message_of(DWORD code) {
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return "Windows error " + std::to_string(code) + (out.empty() ? "" : ": " + out);
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// `h` when it is a regular file of its own on disk; INVALID_HANDLE_VALUE (and closed) otherwise.
HANDLE regular_file(HANDLE h, std::string &error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1 || GetFileType(h) != FILE_TYPE_DISK) {
    error = "not a regular file of its own (a link, a directory or a device is in its place)";
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

FileHandle handle_of(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(h);
}

}  // namespace

FileHandle open_private_file(const std::string &path, bool create_new, std::string &error) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
  attributes.lpSecurityDescriptor = karvon_owner_only_descriptor();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points at; it is refused
  // below.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                         create_new ? CREATE_NEW : OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD code = GetLastError();
  if (attributes.lpSecurityDescriptor != nullptr)
    LocalFree(attributes.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) {
    error = message_of(code);
    return kNoFile;
  }
  return handle_of(regular_file(h, error));
}

FileHandle open_file_to_read(const std::string &path, std::string &error) {
  HANDLE h = CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = message_of(GetLastError());
    return kNoFile;
  }
  return handle_of(regular_file(h, error));
}

namespace {

// ReadFile or WriteFile at `offset` until all of `size` is done, a gigabyte at most a call; a
// short count goes on from where it stopped; false on an error or the end of the file.
template <typename Call, typename Bytes>
bool whole_at(Call call, FileHandle f, uint64_t offset, Bytes *p, size_t size) {
  while (size > 0) {
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!call(reinterpret_cast<HANDLE>(f), p, chunk, &n, &o) || n == 0)
      return false;
    p += n;
    size -= n;
    offset += n;
  }
  return true;
}

}  // namespace

bool read_file_at(FileHandle f, uint64_t offset, void *buf, size_t size) {
  return whole_at(ReadFile, f, offset, static_cast<char *>(buf), size);
}

bool write_file_at(FileHandle f, uint64_t offset, const void *buf, size_t size) {
  return whole_at(WriteFile, f, offset, static_cast<const char *>(buf), size);
}

uint64_t file_size(FileHandle f) {
  LARGE_INTEGER size;
  return GetFileSizeEx(reinterpret_cast<HANDLE>(f), &size) ? static_cast<uint64_t>(size.QuadPart)
                                                           : 0;
}

bool truncate_file(FileHandle f, uint64_t size) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  HANDLE h = reinterpret_cast<HANDLE>(f);
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool sync_file(FileHandle f) { return FlushFileBuffers(reinterpret_cast<HANDLE>(f)) != 0; }

void close_file(FileHandle f) {
  if (f != kNoFile)
    CloseHandle(reinterpret_cast<HANDLE>(f));
}

bool replace_file(const std::string &from, const std::string &to, std::string &error) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  error = message_of(GetLastError());
  return false;
}

std::string last_file_error() { return message_of(GetLastError()); }

}  // namespace host::os
