// Private files of the state directory on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/os.h"

namespace host::os {

namespace {

// An open file of `fd` that is a regular file of its own, in blocking mode; kNoFile (and closed)
// otherwise.
FileHandle regular_file(int fd, std::string &error) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    error = "not a regular file of its own (a link, a directory or a device is in its place)";
    ::close(fd);
    return kNoFile;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

FileHandle open_private_file(const std::string &path, bool create_new, std::string &error) {
  // O_NOFOLLOW: a symbolic link in the file's place fails the open instead of being written
  // through; O_NONBLOCK keeps a FIFO planted there from blocking it (refused below).
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create_new ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    error = errno == ELOOP ? "a symbolic link is in its place" : std::strerror(errno);
    return kNoFile;
  }
  return regular_file(fd, error);
}

FileHandle open_file_to_read(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP ? "a symbolic link is in its place" : std::strerror(errno);
    return kNoFile;
  }
  return regular_file(fd, error);
}

namespace {

// pread or pwrite until all of `size` is done: a short count goes on from where it stopped, a
// signal retries; false on an error or the end of the file.
template <typename Call, typename Bytes>
bool whole_at(Call call, FileHandle f, uint64_t offset, Bytes *p, size_t size) {
  while (size > 0) {
    ssize_t n = call(static_cast<int>(f), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool read_file_at(FileHandle f, uint64_t offset, void *buf, size_t size) {
  return whole_at(::pread, f, offset, static_cast<char *>(buf), size);
}

bool write_file_at(FileHandle f, uint64_t offset, const void *buf, size_t size) {
  return whole_at(::pwrite, f, offset, static_cast<const char *>(buf), size);
}

uint64_t file_size(FileHandle f) {
  struct stat st;
  return fstat(static_cast<int>(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool truncate_file(FileHandle f, uint64_t size) {
  return ::ftruncate(static_cast<int>(f), static_cast<off_t>(size)) == 0;
}

bool sync_file(FileHandle f) { return ::fsync(static_cast<int>(f)) == 0; }

void close_file(FileHandle f) {
  if (f != kNoFile)
    ::close(static_cast<int>(f));
}

bool replace_file(const std::string &from, const std::string &to, std::string &error) {
  if (std::rename(from.c_str(), to.c_str()) == 0)
    return true;
  error = std::strerror(errno);
  return false;
}

std::string last_file_error() { return std::strerror(errno); }

}  // namespace host::os
