// The host whose command is running on the calling thread. The effect's services find their
// host here (most carry no reference to it), and it is per thread, so that hosts on different
// threads run their commands at the same time. A pixel pass carries its caller's host to the
// pool threads that share its work (pixel_pass.cpp), even when the pool serves several hosts.
#pragma once

namespace kvhost {

class Host;

// Null on a thread with no command running and no scope below.
Host* ThreadCurrentHost() noexcept;

// Makes a host current on the calling thread for its scope, as a command does; services reached
// through the tables outside a command (tests of single services) need it.
class CurrentHostScope {
 public:
  explicit CurrentHostScope(Host* host) noexcept;
  ~CurrentHostScope();
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  Host* previous_;
};

}  // namespace kvhost
