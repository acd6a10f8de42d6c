// fake_tsgo: a scriptable stand-in for the real tsgo in process tests. It speaks Content-Length
// framed JSON-RPC on stdin/stdout and does exactly what its arguments say, nothing else.
//
// Arguments that are not listed below (for example --lsp or --stdio, which the shim forwards) are
// ignored, so the fake can sit wherever the real tsgo would. It writes nothing on its own: stdout
// carries only the frames and bytes it was told to send, stderr only what an action prints.
//
// Reports, written at start before any action:
//   --argv-file FILE     argv, one element per line, argv[0] first. The environment variable
//                        FAKE_TSGO_ARGV_FILE does the same, for runs that cannot add arguments.
//   --env NAME           (repeatable) a variable to report in the --env-file
//   --env-file FILE      one line per --env NAME, in order: "NAME=value", or "NAME unset"
//   --ids-file FILE      lines "pid N", "ppid N", "pgid N", "sid N", "cwd PATH", then
//                        "stdin X", "stdout X", "stderr X" with X the /proc/self/fd link target
//                        (for a pipe "pipe:[inode]", the same for both ends)
//   --record FILE        every received frame's raw bytes are appended to FILE, before the frame
//                        is echoed or answered (the file is truncated at start)
//
// Rules for each received frame, applied in this order:
//   --echo                       write the frame back, byte for byte
//   --answer METHOD=JSON         answer a request (a message with "method" and "id") for METHOD
//                                with {"id":<id>,"jsonrpc":"2.0","result":JSON}; JSON is copied
//                                as given, except that each "@DOC" becomes the request's
//                                params.textDocument.uri (as it would be inside a JSON string),
//                                the id is re-serialised compactly
//   --answer-error METHOD=CODE:MESSAGE
//                                answer with
//                                {"error":{"code":CODE,"message":"MESSAGE"},"id":<id>,"jsonrpc":"2.0"}
//   --default-answer JSON        answer every other request with that result
//   then the actions triggered by the frame (see --when)
//
// Actions run when their trigger fires, in the order they were given:
//   --when TRIGGER       sets the trigger of the actions that follow (default "start"):
//                          start          once, before stdin is read
//                          frame:N        after the Nth received frame (counting from 1)
//                          method:NAME    after every received message whose "method" is NAME
//                          eof            at end of stdin (a read error counts as end)
//   --send JSON          write one frame with JSON as its body, byte for byte
//   --send-raw TEXT      write TEXT as it is (no framing)
//   --send-hex HEX       write the bytes spelled in hexadecimal (no framing)
//   --stderr TEXT        write TEXT as it is to stderr
//   --ready              write "ready <pid>\n" to stderr
//   --grandchild         start a child that sleeps with its standard streams on /dev/null, in
//                        this process's group, and write "grandchild <pid>\n" to stderr
//   --detached-grandchild
//                        the same, but the child leaves the group with setsid first; writes
//                        "detached <pid>\n"
//   --output-holder      start a child in this process's group that keeps the standard output
//                        open and sleeps (the other streams on /dev/null); writes
//                        "holder <pid>\n" to stderr
//   --orphan             start a child that starts such a detached sleeper and exits at once,
//                        so the sleeper is orphaned while the fake runs; writes "orphan <pid>\n"
//   --flood N:SIZE       write N frames {"jsonrpc":"2.0","method":"test/flood","params":{"i":K,
//                        "pad":"x..."}} with K counting from 0 and the pad making each body
//                        SIZE bytes (at least the frame without pad)
//   --mark FILE          create FILE (empty), for a test that must not touch the pipes to learn
//                        how far the fake got
//   --close-stdout       close stdout (the reader then sees end of output)
//   --sleep MS           sleep MS milliseconds (--when eof --sleep MS lingers after end of input)
//   --hang               stop reading stdin and sleep until killed
//   --exit N             exit with status N at once
//   --kill N             die by signal N (its action reset to default, unblocked, raised)
//
// After the eof actions the fake exits with status 0. A frame it cannot read ends it with status
// 98 and a line on stderr; a bad argument with status 96. Core dumps are disabled, and a fake
// left behind by a failed test ends itself after five minutes (SIGALRM).
#include "fake_tsgo/frames.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kLifetimeSeconds = 300;
constexpr int kBadArgumentStatus = 96;
constexpr int kBadFrameStatus = 98;

enum class TriggerKind { Start, Frame, Method, Eof };

struct Trigger {
  TriggerKind kind = TriggerKind::Start;
  long frame = 0;
  std::string method;
};

enum class ActionKind {
  Send,
  SendRaw,
  Stderr,
  Ready,
  Grandchild,
  DetachedGrandchild,
  OutputHolder,
  Orphan,
  Flood,
  Mark,
  CloseStdout,
  Sleep,
  Hang,
  Exit,
  Kill
};

struct Action {
  Trigger when;
  ActionKind kind;
  std::string text;
  long number = 0;
};

struct Answer {
  std::string method;
  std::string result;            // set for --answer
  std::optional<long> errorCode; // set for --answer-error
  std::string errorMessage;
};

struct Script {
  std::string argvFile;
  std::string envFile;
  std::vector<std::string> envNames;
  std::string idsFile;
  std::string recordFile;
  bool echo = false;
  std::vector<Answer> answers;
  std::optional<std::string> defaultAnswer;
  std::vector<Action> actions;
};

[[noreturn]] void fail(int status, std::string_view message) {
  std::string line = "fake_tsgo: ";
  line += message;
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  ::_exit(status);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return; // the reader is gone; what it would have seen does not matter any more
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeFile(const std::string &path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(kBadArgumentStatus, "cannot write " + path + ": " + std::strerror(errno));
  }
  writeAll(fd, content);
  ::close(fd);
}

long parseNumber(std::string_view option, const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) {
    fail(kBadArgumentStatus, std::string(option) + " wants a number, got " + text);
  }
  return value;
}

std::string parseHex(const std::string &text) {
  auto digit = [&](char ch) -> int {
    if (ch >= '0' && ch <= '9') {
      return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
      return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
      return ch - 'A' + 10;
    }
    fail(kBadArgumentStatus, "--send-hex wants hexadecimal digits, got " + text);
  };
  if (text.size() % 2 != 0) {
    fail(kBadArgumentStatus, "--send-hex wants an even number of digits");
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  }
  return out;
}

void requireJson(std::string_view option, const std::string &text) {
  if (!nlohmann::json::accept(text)) {
    fail(kBadArgumentStatus, std::string(option) + " wants JSON, got " + text);
  }
}

Trigger parseTrigger(const std::string &text) {
  Trigger t;
  if (text == "start") {
    t.kind = TriggerKind::Start;
  } else if (text == "eof") {
    t.kind = TriggerKind::Eof;
  } else if (text.rfind("frame:", 0) == 0) {
    t.kind = TriggerKind::Frame;
    t.frame = parseNumber("--when frame:", text.substr(6));
  } else if (text.rfind("method:", 0) == 0) {
    t.kind = TriggerKind::Method;
    t.method = text.substr(7);
  } else {
    fail(kBadArgumentStatus, "unknown trigger " + text);
  }
  return t;
}

Script parseArguments(int argc, char **argv) {
  Script s;
  Trigger when;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fail(kBadArgumentStatus, std::string(arg) + " needs a value");
      }
      return argv[++i];
    };
    auto action = [&](ActionKind kind, std::string text = {}, long number = 0) {
      s.actions.push_back(Action{when, kind, std::move(text), number});
    };
    if (arg == "--argv-file") {
      s.argvFile = value();
    } else if (arg == "--env") {
      s.envNames.push_back(value());
    } else if (arg == "--env-file") {
      s.envFile = value();
    } else if (arg == "--ids-file") {
      s.idsFile = value();
    } else if (arg == "--record") {
      s.recordFile = value();
    } else if (arg == "--echo") {
      s.echo = true;
    } else if (arg == "--answer" || arg == "--answer-error") {
      const std::string spec = value();
      const std::size_t eq = spec.find('=');
      if (eq == std::string::npos) {
        fail(kBadArgumentStatus, std::string(arg) + " wants METHOD=..., got " + spec);
      }
      Answer a;
      a.method = spec.substr(0, eq);
      const std::string rest = spec.substr(eq + 1);
      if (arg == "--answer") {
        requireJson(arg, rest);
        a.result = rest;
      } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos) {
          fail(kBadArgumentStatus, "--answer-error wants METHOD=CODE:MESSAGE, got " + spec);
        }
        a.errorCode = parseNumber(arg, rest.substr(0, colon));
        a.errorMessage = rest.substr(colon + 1);
      }
      s.answers.push_back(std::move(a));
    } else if (arg == "--default-answer") {
      std::string json = value();
      requireJson(arg, json);
      s.defaultAnswer = std::move(json);
    } else if (arg == "--when") {
      when = parseTrigger(value());
    } else if (arg == "--send") {
      std::string json = value();
      requireJson(arg, json);
      action(ActionKind::Send, std::move(json));
    } else if (arg == "--send-raw") {
      action(ActionKind::SendRaw, value());
    } else if (arg == "--send-hex") {
      action(ActionKind::SendRaw, parseHex(value()));
    } else if (arg == "--stderr") {
      action(ActionKind::Stderr, value());
    } else if (arg == "--ready") {
      action(ActionKind::Ready);
    } else if (arg == "--grandchild") {
      action(ActionKind::Grandchild);
    } else if (arg == "--detached-grandchild") {
      action(ActionKind::DetachedGrandchild);
    } else if (arg == "--output-holder") {
      action(ActionKind::OutputHolder);
    } else if (arg == "--orphan") {
      action(ActionKind::Orphan);
    } else if (arg == "--flood") {
      const std::string spec = value();
      const std::size_t colon = spec.find(':');
      if (colon == std::string::npos) {
        fail(kBadArgumentStatus, "--flood wants N:SIZE, got " + spec);
      }
      action(ActionKind::Flood, spec.substr(colon + 1), parseNumber(arg, spec.substr(0, colon)));
    } else if (arg == "--mark") {
      action(ActionKind::Mark, value());
    } else if (arg == "--close-stdout") {
      action(ActionKind::CloseStdout);
    } else if (arg == "--sleep") {
      action(ActionKind::Sleep, {}, parseNumber(arg, value()));
    } else if (arg == "--hang") {
      action(ActionKind::Hang);
    } else if (arg == "--exit") {
      action(ActionKind::Exit, {}, parseNumber(arg, value()));
    } else if (arg == "--kill") {
      action(ActionKind::Kill, {}, parseNumber(arg, value()));
    }
    // Anything else is a tsgo argument the fake has no use for.
  }
  return s;
}

std::string fdLink(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("closed") : std::string(buf, static_cast<std::size_t>(n));
}

void writeReports(const Script &s, int argc, char **argv) {
  std::string argvText;
  for (int i = 0; i < argc; ++i) {
    argvText += argv[i];
    argvText += '\n';
  }
  if (!s.argvFile.empty()) {
    writeFile(s.argvFile, argvText);
  }
  if (const char *path = std::getenv("FAKE_TSGO_ARGV_FILE"); path != nullptr) {
    writeFile(path, argvText);
  }
  if (!s.envFile.empty()) {
    std::string text;
    for (const std::string &name : s.envNames) {
      const char *v = std::getenv(name.c_str());
      text += v != nullptr ? name + "=" + v : name + " unset";
      text += '\n';
    }
    writeFile(s.envFile, text);
  }
  if (!s.idsFile.empty()) {
    char cwd[4096];
    const char *dir = ::getcwd(cwd, sizeof cwd);
    std::string text;
    text += "pid " + std::to_string(::getpid()) + "\n";
    text += "ppid " + std::to_string(::getppid()) + "\n";
    text += "pgid " + std::to_string(::getpgid(0)) + "\n";
    text += "sid " + std::to_string(::getsid(0)) + "\n";
    text += std::string("cwd ") + (dir != nullptr ? dir : "?") + "\n";
    text += "stdin " + fdLink(0) + "\n";
    text += "stdout " + fdLink(1) + "\n";
    text += "stderr " + fdLink(2) + "\n";
    writeFile(s.idsFile, text);
  }
}

void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void hang() {
  for (;;) {
    ::pause();
  }
}

// A sleeper on /dev/null, off the pipes, so that it never keeps a reader waiting for end of
// output; with `detach` in a session (and group) of its own. Once settled it writes its pid to
// `report` (unless -1) and closes it.
[[noreturn]] void becomeSleeper(bool detach, int report) {
  if (detach) {
    ::setsid();
  }
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::alarm(kLifetimeSeconds);
  if (report >= 0) {
    writeAll(report, std::to_string(::getpid()));
    ::close(report);
  }
  hang();
}

pid_t forkOrFail() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail(kBadArgumentStatus, std::string("fork: ") + std::strerror(errno));
  }
  return pid;
}

void startGrandchild(bool detach) {
  const pid_t pid = forkOrFail();
  if (pid == 0) {
    becomeSleeper(detach, -1);
  }
  writeAll(2, (detach ? "detached " : "grandchild ") + std::to_string(pid) + "\n");
}

// Keeps the pipe to the shim open after this process has gone, as a helper tsgo started might.
void startOutputHolder() {
  const pid_t pid = forkOrFail();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::alarm(kLifetimeSeconds);
    hang();
  }
  writeAll(2, "holder " + std::to_string(pid) + "\n");
}

// The middle process exits at once; the sleeper reports its pid once it is off the pipes. By the
// time the pid is printed the middle has been reaped, so the sleeper is an orphan.
void startOrphan() {
  int fds[2];
  if (::pipe(fds) != 0) {
    fail(kBadArgumentStatus, std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t middle = forkOrFail();
  if (middle == 0) {
    ::close(fds[0]);
    // Off the pipes before the sleeper exists: once orphaned it must not look like tsgo.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (forkOrFail() == 0) {
      becomeSleeper(true, fds[1]);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string pid;
  char buf[32];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n > 0) {
      pid.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  writeAll(2, "orphan " + pid + "\n");
}

void flood(long count, long size) {
  for (long i = 0; i < count; ++i) {
    const std::string head = R"({"jsonrpc":"2.0","method":"test/flood","params":{"i":)" +
                             std::to_string(i) + R"(,"pad":")";
    const std::string tail = "\"}}";
    const long pad = size - static_cast<long>(head.size() + tail.size());
    writeAll(1, kestal::testframes::encodeFrame(
                    head + std::string(static_cast<std::size_t>(pad > 0 ? pad : 0), 'x') + tail));
  }
}

[[noreturn]] void dieBy(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  fail(kBadArgumentStatus, "signal " + std::to_string(sig) + " did not end the process");
}

void run(const Action &a) {
  switch (a.kind) {
  case ActionKind::Send:
    writeAll(1, kestal::testframes::encodeFrame(a.text));
    break;
  case ActionKind::SendRaw:
    writeAll(1, a.text);
    break;
  case ActionKind::Stderr:
    writeAll(2, a.text);
    break;
  case ActionKind::Ready:
    writeAll(2, "ready " + std::to_string(::getpid()) + "\n");
    break;
  case ActionKind::Grandchild:
    startGrandchild(false);
    break;
  case ActionKind::DetachedGrandchild:
    startGrandchild(true);
    break;
  case ActionKind::OutputHolder:
    startOutputHolder();
    break;
  case ActionKind::Orphan:
    startOrphan();
    break;
  case ActionKind::Flood:
    flood(a.number, parseNumber("--flood", a.text));
    break;
  case ActionKind::Mark:
    writeFile(a.text, "");
    break;
  case ActionKind::CloseStdout:
    ::close(1);
    break;
  case ActionKind::Sleep:
    sleepMs(a.number);
    break;
  case ActionKind::Hang:
    hang();
  case ActionKind::Exit:
    ::_exit(static_cast<int>(a.number));
  case ActionKind::Kill:
    dieBy(static_cast<int>(a.number));
  }
}

bool fires(const Trigger &t, TriggerKind kind, long frame, const std::string *method) {
  if (t.kind != kind) {
    return false;
  }
  switch (kind) {
  case TriggerKind::Frame:
    return t.frame == frame;
  case TriggerKind::Method:
    return method != nullptr && t.method == *method;
  case TriggerKind::Start:
  case TriggerKind::Eof:
    return true;
  }
  return false;
}

void runActions(const Script &s, TriggerKind kind, long frame = 0,
                const std::string *method = nullptr) {
  for (const Action &a : s.actions) {
    if (fires(a.when, kind, frame, method)) {
      run(a);
    }
  }
}

std::string compact(const nlohmann::json &value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The request's params.textDocument.uri, escaped for the inside of a JSON string; empty for none.
std::string documentOf(const nlohmann::json &message) {
  const nlohmann::json *uri = &message;
  for (const char *key : {"params", "textDocument", "uri"}) {
    if (!uri->is_object() || !uri->contains(key)) {
      return {};
    }
    uri = &*uri->find(key);
  }
  if (!uri->is_string()) {
    return {};
  }
  const std::string quoted = compact(*uri);
  return quoted.substr(1, quoted.size() - 2);
}

std::string withDocument(std::string json, const std::string &document) {
  constexpr std::string_view kDoc = "@DOC";
  for (std::size_t at = json.find(kDoc); at != std::string::npos;
       at = json.find(kDoc, at + document.size())) {
    json.replace(at, kDoc.size(), document);
  }
  return json;
}

std::optional<std::string> answerFor(const Script &s, const std::string &method,
                                     const nlohmann::json &message) {
  const nlohmann::json &id = *message.find("id");
  const std::string idText = compact(id);
  for (const Answer &a : s.answers) {
    if (a.method != method) {
      continue;
    }
    if (a.errorCode) {
      return R"({"error":{"code":)" + std::to_string(*a.errorCode) + R"(,"message":)" +
             compact(nlohmann::json(a.errorMessage)) + R"(},"id":)" + idText +
             R"(,"jsonrpc":"2.0"})";
    }
    return R"({"id":)" + idText + R"(,"jsonrpc":"2.0","result":)" +
           withDocument(a.result, documentOf(message)) + "}";
  }
  if (s.defaultAnswer) {
    return R"({"id":)" + idText + R"(,"jsonrpc":"2.0","result":)" + *s.defaultAnswer + "}";
  }
  return std::nullopt;
}

void handleFrame(const Script &s, int recordFd, long count, const kestal::testframes::RawFrame &f) {
  if (recordFd >= 0) {
    writeAll(recordFd, f.raw);
  }
  if (s.echo) {
    writeAll(1, f.raw);
  }
  const nlohmann::json message = nlohmann::json::parse(f.body, nullptr, false);
  std::optional<std::string> method;
  if (message.is_object()) {
    const auto m = message.find("method");
    if (m != message.end() && m->is_string()) {
      method = m->get<std::string>();
    }
  }
  if (method) {
    const auto id = message.find("id");
    if (id != message.end() && !id->is_null()) {
      if (std::optional<std::string> reply = answerFor(s, *method, message)) {
        writeAll(1, kestal::testframes::encodeFrame(*reply));
      }
    }
  }
  runActions(s, TriggerKind::Frame, count);
  if (method) {
    runActions(s, TriggerKind::Method, count, &*method);
  }
}

} // namespace

int main(int argc, char **argv) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::alarm(kLifetimeSeconds);

  const Script script = parseArguments(argc, argv);
  writeReports(script, argc, argv);
  int recordFd = -1;
  if (!script.recordFile.empty()) {
    recordFd = ::open(script.recordFile.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (recordFd < 0) {
      fail(kBadArgumentStatus, "cannot open " + script.recordFile + ": " + std::strerror(errno));
    }
  }

  runActions(script, TriggerKind::Start);

  std::string buffer;
  long count = 0;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    kestal::testframes::RawFrame frame;
    for (;;) {
      const kestal::testframes::Take took = kestal::testframes::takeFrame(buffer, frame);
      if (took == kestal::testframes::Take::NeedMore) {
        break;
      }
      if (took == kestal::testframes::Take::Malformed) {
        fail(kBadFrameStatus, "malformed frame header");
      }
      handleFrame(script, recordFd, ++count, frame);
    }
  }
  runActions(script, TriggerKind::Eof);
  return 0;
}
