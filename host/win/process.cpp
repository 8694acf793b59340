// The Python child's process and socket on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "host/os.h"

namespace host::os {

namespace {
// Starts a child process and carries bytes to and from it over a loopback TCP socket.
// listen_loopback opens the listener and reports its port, spawn starts the child with one extra
// environment variable, and accept_socket takes the connection. The functions pass sockets around
// as the portable Socket type, and this cast turns one back into the Windows handle. The caller
// owns each socket until close_socket and the Process until end_process.
SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// Quotes one argument the way the C runtime's command-line parser reads it back.
std::string quoted(const std::string &arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

// 0 once started, else the Windows error.
DWORD start_process(const std::string &program, const std::string *arguments, int count,
                    PROCESS_INFORMATION &pi) {
  std::string cmd = quoted(program);
  for (int i = 0; i < count; i++)
    cmd += " " + quoted(arguments[i]);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  return GetLastError();
}

// Under Wine, the Windows name of a file of the Unix system it runs on ("Z:\usr\bin\python3");
// "" on Windows itself or when Wine cannot map it.
std::string wine_dos_path(const std::string &unix_path) {
  using ToDos = WCHAR *(CDECL *)(const char *);
  auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos == nullptr)
    return "";
  WCHAR *wide = to_dos(unix_path.c_str());
  if (wide == nullptr)
    return "";
  std::string path;
  int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size > 1) {
    path.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_ACP, 0, wide, -1, path.data(), size, nullptr, nullptr);
    path.resize(static_cast<size_t>(size) - 1);
  }
  HeapFree(GetProcessHeap(), 0, wide);
  return path;
}

// A Windows program under Wine sees only Windows' own PATH, where a bare "python3" is not to be
// found; the machine's Unix python3 serves the bridge as well, so a bare name Windows cannot find
// is looked for in the Unix program directories too (the first that Wine starts).
bool start_unix_program(const std::string &name, const std::string *arguments, int count,
                        PROCESS_INFORMATION &pi) {
  if (name.find_first_of("\\/:") != std::string::npos)
    return false;
  for (const char *dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    std::string path = wine_dos_path(dir + name);
    if (path.empty())
      return false;
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        start_process(path, arguments, count, pi) == 0)
      return true;
  }
  return false;
}
}  // namespace

bool random_bytes(void *out, size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool wait_readable(Socket s, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(s), &set);
  // 1500 ms becomes 1 s and 500000 microseconds. A timeout and a failed select both give false.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}

int wait_any_readable(const Socket *sockets, int count, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  for (int i = 0; i < count && i < FD_SETSIZE; i++)
    FD_SET(sock(sockets[i]), &set);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(0, &set, nullptr, nullptr, &tv) <= 0)
    return -1;
  for (int i = 0; i < count; i++)
    if (FD_ISSET(sock(sockets[i]), &set))
      return i;
  return -1;
}

int descriptor_room() {
  // Sockets are handles, not C runtime descriptors: they take nothing from the files the
  // library opens.
  return 65536;
}

int peek_more(Socket s, char *buf, int size, int have, int timeout_ms) {
  // Windows has no low-water mark for readiness: look now and then, less often the longer
  // nothing comes, and never wait inside the socket calls (under Wine a thread waiting in
  // select holds up the others' socket calls, the listening thread's accept among them).
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (DWORD pause = 5;; pause = pause < 80 ? pause * 2 : 100) {
    if (wait_readable(s, 0)) {
      int n = recv(sock(s), buf, size, MSG_PEEK);
      if (n <= 0)
        return n == 0 ? 0 : -1;
      if (n > have || n == size)
        return n;
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline)
      return -1;
    ULONGLONG left = deadline - now;
    Sleep(static_cast<DWORD>(pause < left ? pause : left));
  }
}

namespace {
thread_local Socket t_accepted = kNoSocket;
}  // namespace

Socket take_accepted() {
  Socket s = t_accepted;
  t_accepted = kNoSocket;
  return s;
}

Socket accept_socket(Socket listener) {
  SOCKET s = accept(sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

int receive(Socket s, char *buf, int size) { return recv(sock(s), buf, size, 0); }

// Windows has no per-call non-blocking flag: the caller peeks only after wait_readable.
int peek(Socket s, char *buf, int size) { return recv(sock(s), buf, size, MSG_PEEK); }

int send_some(Socket s, const char *data, int size) { return send(sock(s), data, size, 0); }

void shutdown_socket(Socket s) { shutdown(sock(s), SD_BOTH); }

void shutdown_sending(Socket s) { shutdown(sock(s), SD_SEND); }

void close_socket(Socket s) { closesocket(sock(s)); }

struct Process {
  HANDLE handle = nullptr;
};

Process *spawn(const std::string &program, const std::string *arguments, int count,
               const std::string &env_name, const std::string &env_value, std::string &error) {
  SetEnvironmentVariableA(env_name.c_str(), env_value.c_str());
  PROCESS_INFORMATION pi = {};
  DWORD code = start_process(program, arguments, count, pi);
  bool ok = code == 0 ||
            (code == ERROR_FILE_NOT_FOUND && start_unix_program(program, arguments, count, pi));
  SetEnvironmentVariableA(env_name.c_str(), nullptr);
  if (!ok) {
    error = "cannot start " + program + " (Windows error " + std::to_string(code) + ")";
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return new Process{pi.hProcess};
}

bool process_ended(Process *, std::string &) {
  // Under Wine the handle of a Unix child is signalled as soon as the child has started, so the
  // handle cannot tell; the child's socket does.
  return false;
}

void end_process(Process *p, int grace_ms) {
  if (p == nullptr)
    return;
  if (WaitForSingleObject(p->handle, static_cast<DWORD>(grace_ms)) != WAIT_OBJECT_0)
    TerminateProcess(p->handle, 1);
  // TerminateProcess returns before the process is gone, so this waits for the real end. `p` is
  // invalid after the call.
  WaitForSingleObject(p->handle, INFINITE);
  CloseHandle(p->handle);
  delete p;
}

}  // namespace host::os

// The HTTP library's accept, renamed by host/win/accept_hook.h (see take_accepted). Windows
// sockets are not inherited by CreateProcess without bInheritHandles.
SOCKET karvon_accept_hook(SOCKET listener, sockaddr *address, int *length) {
  SOCKET s = accept(listener, address, length);
  host::os::t_accepted = s == INVALID_SOCKET ? host::os::kNoSocket : static_cast<intptr_t>(s);
  return s;
}
