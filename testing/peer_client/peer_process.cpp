/*
 * Runs the peer program as a child process over two pipes. Start forks and executes it with an
 * adjusted sanitizer environment. A reader thread splits its standard output into lines under
 * m_mutex and wakes waiters through m_changed, and Send writes to its standard input. WaitLine
 * consumes lines through the shared cursor m_next, while Saw and Lines see every stored line.
 * Finish, which the destructor also runs, closes the input, reaps the child and joins the reader
 * in that order; a second call returns the same status.
 */
#include "testing/peer_client/peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace hx::testing {

PeerProcess::~PeerProcess() { Finish(); }

bool PeerProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  int output[2];
  int input[2];
  // Both pipes are close-on-exec, and the copies dup2 makes in the child lose that flag, so only
  // the child's standard input and output survive the exec.
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  if (pipe2(input, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Made before the fork: the child of a threaded process may only call async-signal-safe
  // functions until it executes the program.
  const std::vector<std::string> environment = ChildEnvironment();
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails, so Finish then reports 127.
    _exit(127);
  }
  // The parent drops the child's ends. The reader then sees end of file once the child's output
  // closes, and the child sees end of file once m_input is closed.
  close(input[0]);
  close(output[1]);
  if (m_pid < 0) {
    close(input[1]);
    close(output[0]);
    return false;
  }
  m_input = input[1];
  m_reader = std::thread(&PeerProcess::Read, this, output[0]);
  return true;
}

std::vector<std::string> PeerProcess::ChildEnvironment() {
  static const std::string kKey = "ASAN_OPTIONS=";
  std::vector<std::string> environment;
  std::string options;
  // A later ASAN_OPTIONS entry replaces an earlier one. With ASAN_OPTIONS=detect_leaks=1 the child
  // gets ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23; without one it gets
  // ASAN_OPTIONS=abort_on_error=0:exitcode=23.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.compare(0, kKey.size(), kKey) == 0) {
      options = text.substr(kKey.size()) + ":";
    } else {
      environment.push_back(text);
    }
  }
  // Later options win over earlier ones; the leak check at exit ends the program the same way.
  environment.push_back(kKey + options + "abort_on_error=0:exitcode=" +
                        std::to_string(kSanitizerStatus));
  return environment;
}

void PeerProcess::Read(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(pending.substr(0, end));
      }
      pending.erase(0, end + 1);
      m_changed.notify_all();
    }
  }
  // Reached on end of file or a read error; bytes after the last newline are never stored as a
  // line.
  close(fd);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_changed.notify_all();
}

bool PeerProcess::WaitLine(const std::string& prefix, int timeoutMs, std::string* found) {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool matched = false;
  // The predicate advances m_next past every line it checks, so a skipped line is never matched by
  // a later WaitLine. After lines A, B and C, waiting for C leaves nothing for a wait on B, though
  // Saw still finds B.
  m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    while (m_next < m_lines.size()) {
      const std::string& line = m_lines[m_next++];
      if (line.compare(0, prefix.size(), prefix) == 0) {
        if (found != nullptr) *found = line;
        matched = true;
        return true;
      }
    }
    // The program ended: no line will come.
    return m_closed;
  });
  return matched;
}

bool PeerProcess::Saw(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& line : m_lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::vector<std::string> PeerProcess::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

bool PeerProcess::Send(const std::string& line) {
  if (m_input < 0) return false;
  const std::string bytes = line + "\n";
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(m_input, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int PeerProcess::Finish() {
  if (m_input >= 0) {
    close(m_input);
    m_input = -1;
  }
  if (m_pid > 0) {
    int status = 0;
    // A child ended by a signal leaves m_status at -1.
    if (waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status)) m_status = WEXITSTATUS(status);
    m_pid = -1;
  }
  // The reader is joined last because it ends only when the child's output closes.
  if (m_reader.joinable()) m_reader.join();
  return m_status;
}

}  // namespace hx::testing
