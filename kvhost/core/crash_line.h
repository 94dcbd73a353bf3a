// The one line a crash during a plug-in command leaves on stderr before the process dies:
//   <who> crashed (SIGSEGV) during CmdRender: <the watch's case text, when there is one>
// written by a signal handler (an unhandled-exception filter on Windows) from text prepared
// beforehand, with async-signal-safe calls only. A crash while no command runs is kvhost's own
// and keeps the usual death, unannounced. Afterwards the process dies as it would have: by the
// signal (through whatever handler was there before, a sanitizer's say), or on Windows with the
// exception code as its exit status.
#pragma once

namespace kvhost {

// Installs the handlers (again: replaces `who`). `who` is copied, e.g. "kvhost: Vizorel.kvx".
void InstallCrashLine(const char* who);

// For a process a parent watches and reports on: no line, and on Windows no debugger either;
// the process ends with the exception code as its exit status.
void InstallQuietCrash();

// The text of a signal or exception for messages: "SIGSEGV", "exception 0xC0000005 (access
// violation)". Writes into `out` (at least 64 bytes); async-signal-safe.
void DescribeCrash(unsigned long code, char* out);

}  // namespace kvhost
