// The fake tsgo and the harness checked against each other, without the shim: the shim's process
// tests lean on both, so each scripted behaviour they use is pinned here to literal bytes.
#include "process/harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

// Starts the fake tsgo with scripted arguments, feeds it framed messages and compares exit status,
// output and report files with fixed expectations. The table of scripts goes through runFake,
// which needs the process only for its final result; the other process tests drive Process
// themselves because they set the environment, redirect stdout, send signals or expect the start
// to fail. Where a fake reads to end of input, stdin has to be closed before the wait, or it has
// nothing to finish on. The last test needs no fake: it plays the listening side itself and checks
// SocketClient against a raw socket.
constexpr const char *kFake = KESTAL_FAKE_TSGO_PATH;

// The length counts only the body after the blank line, here 58 bytes, so any edit to the JSON
// needs a new number. Comparisons are on bytes, which makes key order and spacing matter too.
const std::string kInitialize =
    "Content-Length: "
    "58\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{}}";
const std::string kInitialized =
    "Content-Length: 52\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}";
// The id is a string and there is no params member: the first shows that ids come back with their
// type kept, the second that @DOC becomes an empty string when a request names no document.
const std::string kHoverStringId =
    "Content-Length: 63\r\n\r\n"
    "{\"id\":\"kestal:3\",\"jsonrpc\":\"2.0\",\"method\":\"textDocument/hover\"}";

// The status stays empty when the process could not be started, so it then differs from every
// expected status as well.
struct Outcome {
  std::optional<WaitStatus> status;
  std::string out;
  std::string err;
  pid_t pid = 0;
};

// A failed start is recorded without ending the test, so the caller's loop goes on to its
// remaining cases. Scripts that end without reading are given empty input.
Outcome runFake(std::vector<std::string> args, const std::string &input) {
  std::string error;
  std::optional<Process> p = Process::start(Launch{kFake, std::move(args)}, &error);
  if (!p) {
    ADD_FAILURE() << error;
    return {};
  }
  EXPECT_TRUE(p->writeStdin(input));
  p->closeStdin();
  Outcome o;
  // The output is collected after the wait because the cases compare all of it, including what is
  // written at end of input or just before an exit.
  o.status = p->wait();
  o.out = p->stdoutText();
  o.err = p->stderrText();
  o.pid = p->pid();
  return o;
}

TEST(FakeTsgo, FollowsItsScript) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    std::string wantErr;
    WaitStatus want;
  };
  // An action belongs to the --when before it, or to the start if there is none, so firing order
  // follows the triggers and not the argument order. In the case with four triggers, eof is listed
  // first, yet stdout is the framed {"a":1} from the start, then the bytes 00 ff 41 after the
  // second frame, then "tail", and the exit code is 3. The expected bytes there are built with an
  // explicit length of 3, since a plain literal would stop at the leading zero byte. With --echo
  // and an exit on frame:1, the first frame is still echoed before the exit.
  const Case cases[] = {
      {"unknown arguments are ignored and nothing is written",
       {"--lsp", "--stdio"},
       kInitialize,
       "",
       "",
       WaitStatus::exited(0)},
      {"echo gives back each frame's bytes",
       {"--echo"},
       kInitialize + kInitialized,
       kInitialize + kInitialized,
       "",
       WaitStatus::exited(0)},
      {"scripted answer to a request only, not to a notification",
       {"--answer", "initialize={\"capabilities\":{}}", "--answer", "initialized=1"},
       kInitialize + kInitialized,
       "Content-Length: 53\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{}}}",
       "",
       WaitStatus::exited(0)},
      {"string id answered unchanged, by the default answer",
       {"--answer", "initialize=null", "--default-answer", "[1,2]"},
       kHoverStringId,
       "Content-Length: 48\r\n\r\n{\"id\":\"kestal:3\",\"jsonrpc\":\"2.0\",\"result\":[1,2]}",
       "",
       WaitStatus::exited(0)},
      {"an answer naming the request's document, escaped as in a JSON string",
       {"--answer", R"(textDocument/definition=[{"uri":"@DOC"}])", "--answer",
        R"(textDocument/hover=[{"uri":"@DOC"}])"},
       "Content-Length: 113\r\n\r\n"
       R"({"id":2,"jsonrpc":"2.0","method":"textDocument/definition","params":{"textDocument":{"uri":"file:///w/a\"b.ts"}}})" +
           kHoverStringId,
       "Content-Length: 63\r\n\r\n"
       R"({"id":2,"jsonrpc":"2.0","result":[{"uri":"file:///w/a\"b.ts"}]})"
       "Content-Length: 55\r\n\r\n"
       R"({"id":"kestal:3","jsonrpc":"2.0","result":[{"uri":""}]})",
       "",
       WaitStatus::exited(0)},
      {"error answer",
       {"--answer-error", "textDocument/hover=-32803:request \"failed\""},
       kHoverStringId,
       "Content-Length: 88\r\n\r\n{\"error\":{\"code\":-32803,\"message\":\"request "
       "\\\"failed\\\"\"},"
       "\"id\":\"kestal:3\",\"jsonrpc\":\"2.0\"}",
       "",
       WaitStatus::exited(0)},
      {"actions on start, after a frame, after a method and at end of input",
       {"--when", "eof", "--send-raw", "tail", "--exit", "3", "--when", "start", "--send",
        "{\"a\":1}", "--when", "frame:2", "--send-hex", "00ff41", "--when", "method:initialize",
        "--stderr", "saw initialize\n"},
       kInitialize + kInitialized,
       std::string("Content-Length: 7\r\n\r\n{\"a\":1}") + std::string("\x00\xff\x41", 3) + "tail",
       "saw initialize\n",
       WaitStatus::exited(3)},
      {"a request from the fake after the editor's initialized",
       {"--when", "method:initialized", "--send",
        R"({"id":"cfg","jsonrpc":"2.0","method":"workspace/configuration","params":{}})"},
       kInitialize + kInitialized,
       "Content-Length: 75\r\n\r\n"
       R"({"id":"cfg","jsonrpc":"2.0","method":"workspace/configuration","params":{}})",
       "",
       WaitStatus::exited(0)},
      {"exit at start does not read", {"--exit", "255"}, "", "", "", WaitStatus::exited(255)},
      {"exit after the first frame",
       {"--echo", "--when", "frame:1", "--exit", "7"},
       kInitialize + kInitialized,
       kInitialize,
       "",
       WaitStatus::exited(7)},
      {"death by signal", {"--kill", "11"}, "", "", "", WaitStatus::killedBy(SIGSEGV)},
      {"death by signal at end of input",
       {"--when", "eof", "--kill", "15"},
       kInitialize,
       "",
       "",
       WaitStatus::killedBy(SIGTERM)},
      {"malformed frame",
       {"--echo"},
       "Content-Type: x\r\n\r\n{}",
       "",
       "fake_tsgo: malformed frame header\n",
       WaitStatus::exited(98)},
      {"bad option value",
       {"--exit", "x"},
       "",
       "",
       "fake_tsgo: --exit wants a number, got x\n",
       WaitStatus::exited(96)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = runFake(c.args, c.input);
    EXPECT_EQ(o.status, c.want);
    EXPECT_EQ(o.out, c.wantOut);
    EXPECT_EQ(o.err, c.wantErr);
  }
}

TEST(FakeTsgo, ReportsArgvEnvironmentIdsAndReceivedFrames) {
  TempDir dir;
  // The trailing empty argument and "a b" check that argv is reported one argument per line,
  // unsplit: they appear as a blank line and then as one line.
  Launch launch{kFake,
                {"--argv-file", dir.file("argv"), "--env-file", dir.file("env"), "--env", "FOO",
                 "--env", "ABSENT", "--ids-file", dir.file("ids"), "--record", dir.file("record"),
                 "", "a b"}};
  // The value holds an equals sign of its own, so the report must read FOO=bar=baz in full.
  // FAKE_TSGO_ARGV_FILE requests the same argv report as --argv-file, through the environment.
  launch.env.set("FOO", "bar=baz").set("FAKE_TSGO_ARGV_FILE", dir.file("argv-env"));
  launch.cwd = dir.path();
  std::optional<Process> p = Process::start(launch);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->writeStdin(kInitialize + kInitialized));
  p->closeStdin();
  EXPECT_EQ(p->wait(), WaitStatus::exited(0));

  const std::string argv = std::string(kFake) + "\n--argv-file\n" + dir.file("argv") +
                           "\n--env-file\n" + dir.file("env") +
                           "\n--env\nFOO\n--env\nABSENT\n--ids-file\n" + dir.file("ids") +
                           "\n--record\n" + dir.file("record") + "\n\na b\n";
  EXPECT_EQ(readFile(dir.file("argv")), argv);
  EXPECT_EQ(readFile(dir.file("argv-env")), argv);
  EXPECT_EQ(readFile(dir.file("env")), "FOO=bar=baz\nABSENT unset\n");
  // The record holds headers as well as bodies, exactly as they were sent.
  EXPECT_EQ(readFile(dir.file("record")), kInitialize + kInitialized);
  const std::string ids = readFile(dir.file("ids")).value_or("");
  EXPECT_EQ(idsValue(ids, "pid"), std::to_string(p->pid()));
  EXPECT_EQ(idsValue(ids, "ppid"), std::to_string(::getpid()));
  EXPECT_EQ(idsValue(ids, "pgid"), std::to_string(p->pid())) << "the harness makes a new group";
  EXPECT_EQ(idsValue(ids, "cwd"), dir.path());
  // The rest of the link text is an inode number that differs between runs, so only the prefix is
  // compared; a missing entry becomes an empty string and fails here.
  EXPECT_EQ(idsValue(ids, "stdin").value_or("").rfind("pipe:[", 0), 0u) << ids;
}

TEST(FakeTsgo, HangingFakeAndItsGrandchildAreFoundAndCleanedUp) {
  // Declared outside the inner block because the grandchild outlives the Process object there.
  Leftovers leftovers;
  pid_t grandchild = 0;
  {
    std::optional<Process> p = Process::start(Launch{kFake, {"--grandchild", "--ready", "--hang"}});
    ASSERT_TRUE(p);
    // Both pids are parsed from stderr right after this, so the test relies on the grandchild's
    // line being written by the time "ready " appears.
    ASSERT_TRUE(p->waitStderr([](const std::string &e) { return e.find("ready ") != e.npos; }));
    EXPECT_EQ(pidAfter(p->stderrText(), "ready"), p->pid());
    // A missing pid becomes 0 and must stop the test at the next check, because kill with pid 0
    // would signal the test's own process group.
    grandchild = pidAfter(p->stderrText(), "grandchild").value_or(0);
    ASSERT_GT(grandchild, 0) << p->stderrText();
    ASSERT_TRUE(leftovers.track(grandchild));
    EXPECT_TRUE(isRunning(grandchild));
    EXPECT_EQ(childrenOf(p->pid()), std::vector<pid_t>{grandchild});
    const std::optional<ProcStat> st = readProcStat(grandchild);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgid, p->pid()) << "the grandchild stays in the fake's group";

    // Hanging, the fake never reads its end of input, so only the kill ends it.
    p->closeStdin();
    // The signal reaches the fake only; the grandchild shares its group and is still expected to
    // run afterwards.
    ASSERT_TRUE(p->sendSignal(SIGKILL));
    EXPECT_EQ(p->wait(), WaitStatus::killedBy(SIGKILL));
  }
  // Killing the fake alone leaves the grandchild, reparented to the test process.
  EXPECT_EQ(readProcStat(grandchild).value_or(ProcStat{}).ppid, ::getpid());
  EXPECT_TRUE(isRunning(grandchild));
  ASSERT_EQ(::kill(grandchild, SIGTERM), 0);
  EXPECT_EQ(leftovers.reap(grandchild), WaitStatus::killedBy(SIGTERM));
  EXPECT_FALSE(isRunning(grandchild));
}

TEST(FakeTsgo, UnwritableStdoutTargetsFailWrites) {
  struct Case {
    std::string_view name;
    StdoutTarget target;
    WaitStatus want;
  };
  // Writing to a pipe without a reader raises SIGPIPE, which kills a process that has not changed
  // its handling. Writing to the full device only returns an error, and the fake still exits with
  // 0, so its status does not reveal the lost output.
  const Case cases[] = {
      {"closed pipe", StdoutTarget::ClosedPipe, WaitStatus::killedBy(SIGPIPE)},
      {"full device", StdoutTarget::DevFull, WaitStatus::exited(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The send has no --when, so the write is attempted at start without any input.
    Launch launch{kFake, {"--send", "{}"}};
    launch.stdoutTarget = c.target;
    std::optional<Process> p = Process::start(launch);
    ASSERT_TRUE(p);
    p->closeStdin();
    EXPECT_EQ(p->wait(), c.want);
  }
}

TEST(FakeTsgo, StartFailureIsReported) {
  std::string error;
  // An exec failure comes back from start itself as an empty result, not later as an exit status.
  EXPECT_FALSE(Process::start(Launch{"/nonexistent/fake_tsgo", {}}, &error));
  EXPECT_EQ(error, "exec /nonexistent/fake_tsgo: No such file or directory");
}

TEST(SocketClient, ExchangesFramesAndSeesThePeerClose) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminator is copied; the zeroed address supplies it, so the path has to be shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The connection completes from the listen backlog before it is accepted, which lets one thread
  // play both sides.
  std::optional<SocketClient> client = SocketClient::connect(path);
  ASSERT_TRUE(client);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(client->send(kInitialize));
  std::string got(kInitialize.size(), '\0');
  // A stream socket may deliver fewer bytes than asked for; MSG_WAITALL waits for the whole frame.
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL),
            static_cast<ssize_t>(kInitialize.size()));
  EXPECT_EQ(got, kInitialize);

  // Two whole frames and the start of a third go out in one write, so the client has to split them
  // by their lengths and keep the remainder.
  const std::string reply = kInitialized + "Content-Length: 2\r\n\r\n{}Content-Le";
  ASSERT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(client->readFrame(), kInitialized);
  EXPECT_EQ(client->readFrame(), "Content-Length: 2\r\n\r\n{}");
  // With no time allowed, the incomplete frame gives an empty result, and its 10 bytes stay
  // buffered, as the next check shows.
  EXPECT_EQ(client->readFrame(Deadline::in(std::chrono::milliseconds(0))), std::nullopt);
  EXPECT_EQ(client->received(), "Content-Le");

  // Only the sending direction is shut: the peer reads end of input, while the client can still
  // notice the peer's own close afterwards.
  client->shutdownWrite();
  char byte;
  EXPECT_EQ(::read(peer, &byte, 1), 0) << "the peer reads end of input";
  ::close(peer);
  EXPECT_TRUE(client->waitClosed());
  ::close(listener);

  std::string error;
  EXPECT_FALSE(SocketClient::connect(dir.file("absent.sock"), &error));
  EXPECT_EQ(error, "connect " + dir.file("absent.sock") + ": No such file or directory");
}

} // namespace
} // namespace kestal::proctest
