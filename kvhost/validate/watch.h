// kvhost validate's watchman: the run happens in a child process, and this process waits for
// it, so that whatever the plug-in does to its process (a crash, an exit of its own, a command
// that never returns) ends up as a reported fault rather than as the validator's own end. The
// two share one CommandWatch: the child's host marks each command in it, the parent reads it.
// The child is this program again, started with its own command line and one more option,
// --watch-block N (the shared memory's descriptor or handle), whose side is RunWatchedChild: a
// fresh process rather than a fork, as the libraries loaded with kvhost may have started
// threads of their own.
#pragma once

#include <functional>
#include <string>

namespace kvhost::validate {

// What RunWatched returns besides the child's own status.
constexpr int WatchedFault = -1;  // the child did not reach its end
constexpr int WatchFailed = -2;   // no child could be started

// Runs this program again as a watched child and waits for it. When the child reaches the end
// of its work on its own, returns the status it ended with. Otherwise returns WatchedFault with one
// line in *fault: the plug-in crashed (which signal or exception), ended the process (with which
// status), or did not return from a command within `deadlineSeconds`; each names the command and
// the case text the child last set (SetWatchCase). WatchFailed, saying why in *fault, when no child
// could be started.
int RunWatched(double deadlineSeconds, std::string* fault);

// The child's half: joins the parent's block named by `block` (the value given with
// --watch-block), runs `work` and tells the parent it ended on its own. Returns what `work`
// returned, or 1 with one line on stderr when the block cannot be joined.
int RunWatchedChild(const std::string& block, const std::function<int()>& work);

}  // namespace kvhost::validate
