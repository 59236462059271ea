#pragma once

// Runs a program as a child process and collects what it printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Runs a program (found on the search path) with the given arguments, argv[0]
// included, in cwd when not empty, with extra "NAME=value" entries in its
// environment, reading standard input from the file stdin_path. The output
// streams go through files, so large outputs cannot block the child.
inline ChildResult RunChildFrom(const std::string& stdin_path, const std::vector<std::string>& argv,
                                const std::string& cwd, const std::vector<std::string>& env) {
  char out_path[] = "/tmp/quorvel-child-out-XXXXXX";
  char err_path[] = "/tmp/quorvel-child-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildResult result;
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    ::lseek(out_fd, 0, SEEK_SET);
    ::lseek(err_fd, 0, SEEK_SET);
    result.out = ReadAll(out_fd);
    result.err = ReadAll(err_fd);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_path);
  ::unlink(err_path);
  return result;
}

// RunChildFrom with /dev/null as standard input.
inline ChildResult RunChild(const std::vector<std::string>& argv, const std::string& cwd = "",
                            const std::vector<std::string>& env = {}) {
  return RunChildFrom("/dev/null", argv, cwd, env);
}

// RunChildFrom with `input` as the whole of standard input.
inline ChildResult RunChildWithInput(const std::vector<std::string>& argv, const std::string& input,
                                     const std::vector<std::string>& env = {}) {
  char in_path[] = "/tmp/quorvel-child-in-XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  const bool written = ::write(in_fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in_fd);
  ChildResult result;
  if (written) result = RunChildFrom(in_path, argv, "", env);
  ::unlink(in_path);
  return result;
}

// Whether a program can be found on the search path.
inline bool OnPath(const std::string& program) {
  return RunChild({"sh", "-c", "command -v " + program}).status == 0;
}

}  // namespace quorvel::testing
