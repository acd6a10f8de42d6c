// The floor a relay is measured against: two threads copying bytes between our standard streams
// and a child's, 8192 bytes a read, with no framing and no parsing.
//
//   byte_pump -- COMMAND [ARG...]
//
// The child's standard input is closed at the end of ours; the pump ends the way the child ends.
#include "support/fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestal::support::Fd;

constexpr std::size_t kChunk = 8192;

bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies until end of input or a failed write; `to` is closed when done.
void copy(int from, Fd to) {
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || !writeAll(to.get(), buffer, static_cast<std::size_t>(n))) {
      return;
    }
  }
}

struct Pipe {
  Fd read;
  Fd write;
  static bool make(Pipe &p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return true;
  }
};

// A child reaped on every path out of main.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--") {
    std::fprintf(stderr, "usage: byte_pump -- COMMAND [ARG...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Pipe toChild;
  Pipe fromChild;
  if (!Pipe::make(toChild) || !Pipe::make(fromChild)) {
    std::perror("byte_pump: pipe");
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("byte_pump: fork");
    return 1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(toChild.read.get(), STDIN_FILENO);
    ::dup2(fromChild.write.get(), STDOUT_FILENO);
    ::execvp(argv[2], argv + 2);
    std::perror("byte_pump: exec");
    ::_exit(127);
  }
  Child child(pid);
  toChild.read.reset();
  fromChild.write.reset();

  // Our standard input may never end; that thread is left behind when the child is done.
  std::thread(copy, STDIN_FILENO, std::move(toChild.write)).detach();
  copy(fromChild.read.get(), Fd(::dup(STDOUT_FILENO)));
  const int status = child.wait();
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
