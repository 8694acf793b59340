// A shared library that is not the PLC: it exports startPLC and nothing else the host needs.
#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

extern "C" EXPORT int startPLC(int, char **) { return 1; }
