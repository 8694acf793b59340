// Loading the PLC library on POSIX systems.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/os.h"

namespace host::os {

void *open_library(const std::string &path, std::string &error) {
  // A name without a slash would be looked up on the library path, not taken as a path.
  std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  void *m = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) {
    const char *why = dlerror();
    error = why ? why : "unknown reason";
  }
  return m;
}

void *find_export(void *library, const char *name) { return dlsym(library, name); }

bool change_directory(const std::string &dir, std::string &error) {
  if (chdir(dir.c_str()) == 0)
    return true;
  error = std::strerror(errno);
  return false;
}

bool others_may_read(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace host::os
