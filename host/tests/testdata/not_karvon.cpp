// A shared library that is not the PLC: it exports startPLC and nothing else the host needs.
// KARVON_EXPORT comes from the build: what makes a function an export on the target system.
extern "C" KARVON_EXPORT int startPLC(int, char **) { return 1; }
