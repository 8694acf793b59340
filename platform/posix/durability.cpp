/* The file calls over POSIX: a file's bytes and a directory's entries pushed to stable storage,
 * and the retain files' rules of opening, creating and renaming (karvon_write_file lives with
 * the test seams in win32_posix.cpp). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32.h"

namespace {

// The stream over `fd`, which is closed when that fails.
FILE *stream_of(int fd, const char *mode) {
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

// strerror_r comes in two forms; whichever the C library declares.
[[maybe_unused]] const char *message_of(int result, const char *buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char *message_of(const char *message, const char *) { return message; }

}  // namespace

extern "C" {

int _fileno(FILE *stream) { return fileno(stream); }

int _commit(int fd) { return fsync(fd) == 0 ? 0 : -1; }

int karvon_commit_directory(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  /* EINVAL: this file system cannot sync a directory. */
  int result = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  close(fd);
  return result;
}

FILE *karvon_open_regular(const char *path) {
  /* O_NONBLOCK: a FIFO put in the file's place must not hold the open up. */
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)  // the name is a symbolic link
      errno = ENOENT;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = ENOENT;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  return stream_of(fd, "rb");
}

FILE *karvon_create_private(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  return stream_of(fd, "w+b");
}

int karvon_replace_file(const char *from, const char *to) {
  struct stat st;
  if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  return rename(from, to) == 0 ? 0 : -1;
}

void karvon_failure_text(char *out, size_t size) {
  if (size == 0)
    return;
  char buffer[128] = "";
  snprintf(out, size, "%s", message_of(strerror_r(errno, buffer, sizeof buffer), buffer));
}

}  // extern "C"
