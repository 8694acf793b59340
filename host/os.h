// What the host needs from the operating system, in one contract: host/posix/ and host/win/
// implement it file by file in the same order (console, library, process, files), and what is
// the same on both is written once over the system's calls as their os_sockets.h gives them
// (sockets.cpp). The other host files call only these and know nothing of the system they run
// on.
#ifndef KARVON_HOST_OS_H
#define KARVON_HOST_OS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::os {

// ---- console (console.cpp) -------------------------------------------------------------------

// Directory of the running program, with a trailing separator; "" when unknown.
std::string program_directory();
bool stdout_is_terminal();
bool stdin_is_terminal();
// Lets the terminal interpret the escape sequences of the live table; false where it cannot.
bool enable_terminal_escapes();
// Width of the terminal behind standard output in columns, 0 when unknown.
int terminal_columns();
// Height of the terminal behind standard output in lines (the visible window's), 0 when unknown.
int terminal_lines();
// True when standard input may be read for commands without stopping the program: not a
// terminal of which the program is a background job.
bool stdin_may_be_read();

// How the user asked the program to stop. The values are the POSIX signal numbers, so that an
// exit code of 128 + the value follows the shell's convention on both systems.
enum StopSignal : int { kNoSignal = 0, kInterrupt = 2, kTerminate = 15 };
// Routes SIGINT and SIGTERM (Ctrl-C, Ctrl-Break and closing the console on Windows) to a flag
// instead of ending the process.
void install_stop_handler();
StopSignal stop_signal();  // the first stop asked for, or kNoSignal

// ---- the library's own print (console.cpp) ----------------------------------------------------

// Points the standard output descriptor, which the library's printf reaches through the C
// runtime both share, at a new pipe: its read end in `read_end`, the descriptor as it was in
// `saved`. False with the system's reason; standard output is then as it was.
bool redirect_stdout(int &read_end, int &saved, std::string &error);
// Points standard output back at `saved` and closes it; the pipe's reader then sees its end.
void restore_stdout(int saved);
// Bytes read from the pipe, 0 at its end, negative on failure.
int read_pipe(int read_end, char *buf, int size);
void close_pipe(int read_end);

// ---- real-time priority (console.cpp) ---------------------------------------------------------

// Around startPLC: `before` readies the calling thread so that the PLC thread the library creates
// runs at a real-time priority, `after` gives the PLC thread (its handle) that priority where the
// system sets it from outside and puts the calling thread back. Each returns false, with what the
// system refused in `error`, where it is not permitted; the PLC then runs at its normal priority.
bool realtime_before_start(std::string &error);
bool realtime_after_start(void *plc_thread, std::string &error);

// ---- the PLC library (library.cpp) -----------------------------------------------------------

// Loads the library at `path`; nullptr with the system's reason in `error`.
void *open_library(const std::string &path, std::string &error);
// The address of an exported function or variable, nullptr when the library lacks it.
void *find_export(void *library, const char *name);
// Makes `dir` the process's working directory, where the library keeps its retain files; false
// with the system's reason in `error`.
bool change_directory(const std::string &dir, std::string &error);
// True when users other than the file's owner may read it (POSIX permissions; Windows: false,
// its access lists are not looked at).
bool others_may_read(const std::string &path);

// ---- the Python child's process and socket (process.cpp) ---------------------------------------

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Fills `out` with `size` bytes from the operating system's random source (getrandom,
// BCryptGenRandom), for secrets; false when it cannot.
bool random_bytes(void *out, size_t size);

// A listening socket on an ephemeral loopback port, written to `port` (sockets.cpp).
Socket listen_loopback(int &port, std::string &error);
// A listening socket on the IPv4 `address` and `port` (0: an ephemeral one, written to `port`),
// which no other socket may share (a port another program listens on is refused, on Windows as
// well); kNoSocket with the system's reason in `error`.
Socket listen_tcp(const std::string &address, int &port, std::string &error);
// True when `s` has bytes (or end of input) to read within `timeout_ms` (0: now).
bool wait_readable(Socket s, int timeout_ms);
// The index of one of the `count` sockets that has bytes (or end of input) to read within
// `timeout_ms`, or -1 when none has.
int wait_any_readable(const Socket *sockets, int count, int timeout_ms);
Socket accept_socket(Socket listener);
// The connection the web server's listening thread accepted last, taken (kNoSocket when none
// was accepted since, or the HTTP library accepted it some other way). The library accepts
// through the host: host/posix defines accept in place of the C library's, which the compiled
// library calls, and host/win/accept_hook.h renames the call of the header-only library. Each
// socket comes with close-on-exec set, so that no child process inherits it.
Socket take_accepted();
// How many more files and sockets the process may open before the system's limit, counting
// those open now; a large number where there is no limit per process that sockets count in.
int descriptor_room();
// Peeks at what `s` has received (left in place for the next reader) into `buf`, once it holds
// more than `have` bytes: the bytes it then holds (at most `size`), 0 at end of input, -1 when
// nothing more came within `timeout_ms` or on failure.
int peek_more(Socket s, char *buf, int size, int have, int timeout_ms);
// recv and send as the system gives them: bytes moved, 0 at end of input, negative on failure.
// Sending to a peer that is gone fails instead of ending the host.
int receive(Socket s, char *buf, int size);
int peek(Socket s, char *buf, int size);
int send_some(Socket s, const char *data, int size);
// The port a socket is bound to, and the IPv4 address of its peer ("" when unknown).
int local_port(Socket s);
std::string peer_address(Socket s);
// Ends both directions: a thread blocked in receive on `s` returns.
void shutdown_socket(Socket s);
// Ends the sending direction only: the peer sees the end of what was sent.
void shutdown_sending(Socket s);
void close_socket(Socket s);

struct Process;
// Starts `program` with `arguments` (each passed as one argument) and the environment of the
// host plus `env_name`=`env_value`; nullptr with a reason in `error`.
Process *spawn(const std::string &program, const std::string *arguments, int count,
               const std::string &env_name, const std::string &env_value, std::string &error);
// True once the process has ended, with how it ended in `how` ("exit code 3", "signal 9").
// Where the system cannot tell (a Unix child of a program under Wine), always false.
bool process_ended(Process *p, std::string &how);
// Gives the process `grace_ms` to end by itself, then ends it, and releases `p`.
void end_process(Process *p, int grace_ms);

// ---- private files of the state directory (files.cpp) -----------------------------------------

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// Opens `path` for reading and writing, creating it for the running account only (POSIX mode
// 0600) when missing; with `create_new`, only a file that does not exist yet. Never through a
// link planted in its place: a link, a directory or any other kind of file there is refused.
// kNoFile with the reason in `error`.
FileHandle open_private_file(const std::string &path, bool create_new, std::string &error);
// Opens an existing regular file for reading only, never through a link, and so that the
// library may still replace or remove it meanwhile (on Windows a file open without that share
// cannot be renamed over, and the library's retain save would fail). kNoFile with the reason.
FileHandle open_file_to_read(const std::string &path, std::string &error);
// Exactly `size` bytes at `offset`; false on failure or a short read or write.
bool read_file_at(FileHandle f, uint64_t offset, void *buf, size_t size);
bool write_file_at(FileHandle f, uint64_t offset, const void *buf, size_t size);
uint64_t file_size(FileHandle f);
bool truncate_file(FileHandle f, uint64_t size);
bool sync_file(FileHandle f);
void close_file(FileHandle f);
// Renames `from` over `to`, which may exist; false with the reason.
bool replace_file(const std::string &from, const std::string &to, std::string &error);
// The system's reason for the last failure of the calls above, as words.
std::string last_file_error();

}  // namespace host::os

#endif  // KARVON_HOST_OS_H
