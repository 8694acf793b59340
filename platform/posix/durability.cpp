/* The durability calls over POSIX: a file's bytes and a directory's entries pushed to stable
 * storage. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/win32.h"

extern "C" {

int _fileno(FILE *stream) { return fileno(stream); }

int _commit(int fd) { return fsync(fd) == 0 ? 0 : -1; }

int karvon_commit_directory(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return -1;
  /* EINVAL: this file system cannot sync a directory. */
  int result = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  close(fd);
  return result;
}

}  // extern "C"
