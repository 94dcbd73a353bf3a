// Ctrl-C and SIGTERM during a render. The handler only notes the signal and wakes a pipe; the
// media layer looks at it between frames and in every wait on ffmpeg, and unwinds, so that the
// objects owning temporary files and child processes remove and end them on the way out.
#pragma once

namespace kvhost::process {

// From now on SIGINT and SIGTERM are noted rather than fatal; a second one of the same kind
// ends the process at once, as it would have without this.
void CatchInterrupts();
// The signal noted, or 0.
int InterruptSignal();
// Readable once a signal has been noted (for poll() beside a pipe); -1 before CatchInterrupts.
int InterruptFd();

}  // namespace kvhost::process
