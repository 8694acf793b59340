#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine, for CTest.
#
# Under heavy parallel load Wine 8 now and then dies with SIGSEGV inside its own ntdll while a
# finished program exits (a signal reaching a thread that is tearing down its TEB). A crash of
# the Windows program itself never looks like that: Wine turns it into an exception and the
# program ends with an exit code (an access violation gives 5). Rarely, under the same load, the
# Wine process of a program that has already finished is killed outright (SIGKILL) while it tears
# down; a Windows program cannot end that way by itself either. So only a run that Wine itself
# died in with SIGSEGV or SIGKILL is run again, at most twice, and it is said on the error stream.
wine=${KARVON_WINE:-wine}
status=0
for attempt in 1 2 3; do
  "$wine" "$@"
  status=$?
  [ "$status" -ne 139 ] && [ "$status" -ne 137 ] && exit "$status"
  echo "wine-run: Wine died with signal $((status - 128)) in its own code (attempt $attempt); running again" >&2
done
exit "$status"
