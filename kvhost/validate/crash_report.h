// The last words of a validation run that crashes: while a case runs, a crash (a touched guard
// page, a bad pointer) prints the case's text and the signal before the process dies, so the
// seed that shows it is never lost.
#pragma once

namespace kvhost::validate {

void InstallCrashReport();
// Copies `text`; from then on a crash names it.
void SetCrashContext(const char* text);

}  // namespace kvhost::validate
