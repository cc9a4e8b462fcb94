// For tests: runs work in a forked child and reads how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace quenlor::fork_safe::testing {

// Runs `child` in a forked child, which exits with its result; a hang is
// ended by a 60 s alarm and shows as 128 + SIGALRM.
int exit_code_of_child(const auto& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(child());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quenlor::fork_safe::testing
