// vizorel-probe EFFECT: loads the effect, starts it and has it register its controls, then
// shuts it down, in a process of its own. The filter runs it once before loading the effect
// into its host, so that an effect that crashes or hangs there ends this process rather than
// the host's. Says nothing; the filter reads only how it ended: 0 when the effect started, 3
// when it refused to start (the filter's own start then says why), anything else is a fault.
#include "kvhost/engine/session.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kvhost::engine::Session session(1);
  const bool started = session.Start(argv[1]).empty();
  session.Stop();
  return started ? 0 : 3;
}
