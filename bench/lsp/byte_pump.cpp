// The floor a relay is measured against: two threads copying bytes between our standard streams
// and a child's, 8192 bytes a read, with no framing and no parsing.
//
//   byte_pump [--whole-frames] -- COMMAND [ARG...]
//
// With --whole-frames each thread holds every Content-Length frame until all of it has arrived
// and only then writes it, in one write, still without parsing it: the floor for a relay that
// must see a whole message before it passes any of it on. It reads as much as is missing of a
// body, so a large frame costs few reads.
//
// The child's standard input is closed at the end of ours; the pump ends the way the child ends.
#include "support/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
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

// The length of the first frame in `data` once its header has arrived: header and body.
std::optional<std::size_t> frameLength(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view header = data.substr(0, end);
  constexpr std::string_view kName = "Content-Length:";
  const std::size_t at = header.find(kName);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t length = 0;
  std::size_t i = at + kName.size();
  while (i < header.size() && header[i] == ' ') {
    ++i;
  }
  for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
    length = length * 10 + static_cast<std::size_t>(header[i] - '0');
  }
  return end + 4 + length;
}

// Copies whole frames; a stream that is not framed ends the copy.
void copyFrames(int from, Fd to) {
  constexpr std::size_t kLeast = 64 * 1024;
  std::vector<char> buffer(kLeast);
  std::size_t filled = 0;
  for (;;) {
    const std::optional<std::size_t> length = frameLength(std::string_view(buffer.data(), filled));
    if (length && filled >= *length) {
      if (!writeAll(to.get(), buffer.data(), *length)) {
        return;
      }
      std::memmove(buffer.data(), buffer.data() + *length, filled - *length);
      filled -= *length;
      continue;
    }
    const std::size_t want = std::max(kLeast, length ? *length - filled : 0);
    if (buffer.size() < filled + want) {
      buffer.resize(filled + want);
    }
    const ssize_t n = ::read(from, buffer.data() + filled, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    filled += static_cast<std::size_t>(n);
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
  const bool wholeFrames = argc > 1 && std::string_view(argv[1]) == "--whole-frames";
  if (wholeFrames) {
    --argc;
    ++argv;
  }
  if (argc < 3 || std::string_view(argv[1]) != "--") {
    std::fprintf(stderr, "usage: byte_pump [--whole-frames] -- COMMAND [ARG...]\n");
    return 2;
  }
  const auto pump = wholeFrames ? copyFrames : copy;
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
  std::thread(pump, STDIN_FILENO, std::move(toChild.write)).detach();
  pump(fromChild.read.get(), Fd(::dup(STDOUT_FILENO)));
  const int status = child.wait();
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
