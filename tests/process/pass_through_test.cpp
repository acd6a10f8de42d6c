// Pass-through mode: without --lsp the shim runs tsgo on its own streams and ends the way tsgo
// ended, so a tool calling the shim cannot tell it from tsgo.
#include "process/shim_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

// Equal link texts for two processes mean both descriptors refer to the same pipe or file. A
// failed read gives the word "unreadable" rather than an empty string, so it shows up plainly in a
// failed comparison.
std::string fdLink(pid_t pid, int fd) {
  char buf[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL and returns the number of bytes written, so the string must
  // be built from that count.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("unreadable") : std::string(buf, static_cast<std::size_t>(n));
}

// The program run as tsgo leaves its argument vector in the file named by FAKE_TSGO_ARGV_FILE. The
// test compares that file with the expected list, which makes empty arguments, spaces, tabs and
// order visible.
TEST(PassThrough, ForwardsTheArgumentsUnchangedAndInOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string envRealTsgo; // empty: unset
    // Starts with the program's own name slot, which holds the configured path, so even a run
    // without arguments expects one entry.
    std::vector<std::string> wantArgv;
  };
  // The first argument that is not a shim option, or the first "--", ends the shim's own options.
  // That "--" is dropped and a later one is kept: "--real-tsgo", kFake, "--", "a", "--" reaches
  // tsgo as "a", "--". Before that point an option takes the next word as its value whatever it
  // looks like, so "--session-key", "--lsp" does not switch on relay mode.
  const Case cases[] = {
      {"a tsgo argument first", {"--version"}, kFake, {kFake, "--version"}},
      {"no arguments", {}, kFake, {kFake}},
      {"shim options after a tsgo argument are tsgo's",
       {"-p", "proj", "--real-tsgo", "/nonexistent/tsgo", "--control-dir"},
       kFake,
       {kFake, "-p", "proj", "--real-tsgo", "/nonexistent/tsgo", "--control-dir"}},
      {"a leading --", {"--", "--real-tsgo", "x"}, kFake, {kFake, "--real-tsgo", "x"}},
      {"everything after the first --",
       {"--real-tsgo", kFake, "--", "a", "--", "--session-key", "", "a b", "\ttab", "\xc3\xa9"},
       "",
       {kFake, "a", "--", "--session-key", "", "a b", "\ttab", "\xc3\xa9"}},
      {"the option wins over the environment",
       {"--real-tsgo", kFake, "--", "x"},
       "/nonexistent/tsgo",
       {kFake, "x"}},
      {"the last of repeated options wins",
       {"--real-tsgo", "/nonexistent/tsgo", "--real-tsgo", kFake, "--"},
       "",
       {kFake}},
      {"option values that look like options",
       {"--real-tsgo", kFake, "--session-key", "--lsp", "--control-dir", "--real-tsgo", "--", "y"},
       "",
       {kFake, "y"}},
      {"options up to the last argument forward nothing",
       {"--real-tsgo", kFake, "--session-key", "k"},
       "",
       {kFake}},
      {"--lsp in other letter case", {"--LSP"}, kFake, {kFake, "--LSP"}},
      {"--lsp with a value", {"--lsp=stdio"}, kFake, {kFake, "--lsp=stdio"}},
      {"--lsp with a trailing space", {"--lsp "}, kFake, {kFake, "--lsp "}},
      {"--lsp as an option value",
       {"--real-tsgo", kFake, "--session-key", "--lsp", "--", "--stdio"},
       "",
       {kFake, "--stdio"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so an argument file left by an earlier case cannot satisfy
    // a run that wrote none.
    TempDir dir;
    Env env = shimEnv();
    env.set("FAKE_TSGO_ARGV_FILE", dir.file("argv"));
    // Leaving the variable unset shows that the option alone is enough to find the program.
    if (!c.envRealTsgo.empty()) {
      env.set("KESTAL_RELAY_REAL_TSGO", c.envRealTsgo);
    }
    const Ran r = runShim(c.args, env);
    EXPECT_EQ(r.status, WaitStatus::exited(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir.file("argv")), lines(c.wantArgv));
  }
}

// The fake tsgo writes its ids, descriptors and chosen variables to two files, and the test
// compares them with what it set up and with what /proc says about the shim. The fake must
// therefore still be running while the comparisons are made.
TEST(PassThrough, ChildGetsTheShimsEnvironmentDirectoryStreamsAndProcessGroup) {
  TempDir dir;
  // "--send-raw" is not a shim option, so it and everything after it go to the fake.
  Launch launch{kShim,
                {"--send-raw", "not a frame\n", "--echo", "--ids-file", dir.file("ids"),
                 "--env-file", dir.file("env"), "--env", "FOO", "--env", "EMPTY", "--env",
                 "KESTAL_RELAY_REAL_TSGO", "--env", "KESTAL_RELAY_SESSION_KEY", "--env", "ABSENT"}};
  // EMPTY is set to nothing and ABSENT is never set. The expected file shows them differently, as
  // "EMPTY=" and "ABSENT unset", so losing an empty variable on the way would be noticed.
  launch.env = shimEnv()
                   .set("KESTAL_RELAY_REAL_TSGO", kFake)
                   .set("KESTAL_RELAY_SESSION_KEY", "s p/ace")
                   .set("FOO", "bar")
                   .set("EMPTY", "");
  launch.cwd = dir.path();
  std::optional<Process> shim = Process::start(launch);
  ASSERT_TRUE(shim);

  // The body is 33 bytes long, as the header says. The expected output begins with text that is
  // not a frame, so a shim that parsed or reframed the stream in this mode would fail.
  const std::string ping = "Content-Length: 33\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}";
  const std::string want = "not a frame\n" + ping;
  ASSERT_TRUE(shim->writeStdin(ping));
  // Output may arrive in pieces, so the wait goes by length and the exact comparison follows.
  // Using >= also ends the wait when there is too much output, and the comparison then shows the
  // surplus.
  ASSERT_TRUE(shim->waitStdout([&](const std::string &out) { return out.size() >= want.size(); }));
  EXPECT_EQ(shim->stdoutText(), want);

  // Both still run here (the fake waits for more input), so their descriptors can be compared.
  const std::string ids = readFile(dir.file("ids")).value_or("");
  const std::optional<ProcStat> shimStat = readProcStat(shim->pid());
  ASSERT_TRUE(shimStat);
  EXPECT_EQ(idsValue(ids, "ppid"), std::to_string(shim->pid()));
  // The shim leads its own process group here, so its pid is also the group id. A tsgo moved into
  // a new group would report another number.
  EXPECT_EQ(idsValue(ids, "pgid"), std::to_string(shim->pid())) << "the shim's own group";
  EXPECT_EQ(idsValue(ids, "sid"), std::to_string(shimStat->sid)) << "the shim's own session";
  EXPECT_EQ(idsValue(ids, "cwd"), dir.path());
  // The three descriptors are compared by what they point at. A shim that put pipes of its own
  // between the caller and tsgo would give different link texts, even if it copied the bytes
  // faithfully.
  EXPECT_EQ(idsValue(ids, "stdin"), fdLink(shim->pid(), 0));
  EXPECT_EQ(idsValue(ids, "stdout"), fdLink(shim->pid(), 1));
  EXPECT_EQ(idsValue(ids, "stderr"), fdLink(shim->pid(), 2));
  // The lines follow the order of the "--env" arguments. The shim's own two variables are among
  // them, which shows that they are handed on and not removed.
  EXPECT_EQ(readFile(dir.file("env")),
            "FOO=bar\nEMPTY=\nKESTAL_RELAY_REAL_TSGO=" + std::string(kFake) +
                "\nKESTAL_RELAY_SESSION_KEY=s p/ace\nABSENT unset\n");

  // End of input is what lets the echoing fake finish, so it has to come after the descriptor
  // comparisons.
  shim->closeStdin();
  EXPECT_EQ(shim->wait(), WaitStatus::exited(0));
  EXPECT_EQ(shim->stderrText(), "");
}

// Covers a tsgo that ends without reading and one that ends after reading, since the shim must
// report the code in both situations.
TEST(PassThrough, ExitCodeOfTsgoBecomesTheShims) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string input; // only for a tsgo that reads before it exits
    int want;
  };
  const std::string frame = "Content-Length: 2\r\n\r\n{}";
  // 255 is the largest code a process can report through wait. 127 is what a shell uses for a
  // command it cannot find, and here it must pass through like any other code.
  const Case cases[] = {
      {"0 at start", {"--exit", "0"}, "", 0},
      {"1 at start", {"--exit", "1"}, "", 1},
      {"3 at start", {"--exit", "3"}, "", 3},
      {"255 at start", {"--exit", "255"}, "", 255},
      {"3 at end of input", {"--when", "eof", "--exit", "3"}, frame, 3},
      {"127 after the first frame", {"--when", "frame:1", "--exit", "127"}, frame, 127},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = runShim(c.args, shimEnv().set("KESTAL_RELAY_REAL_TSGO", kFake), c.input);
    EXPECT_EQ(r.status, WaitStatus::exited(c.want));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// The shim has to end by the signal itself. The shell's habit of turning a signal into an exit
// code, such as 143 (128 + 15) for SIGTERM, would not equal killedBy(SIGTERM).
TEST(PassThrough, DeathOfTsgoBySignalBecomesTheShims) {
  // The list mixes signals that simply terminate with signals whose default action also dumps
  // core, and includes SIGKILL, which a process can neither catch nor ignore.
  const int signals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,
                         SIGFPE, SIGKILL, SIGUSR1, SIGSEGV, SIGPIPE, SIGTERM};
  for (const int sig : signals) {
    SCOPED_TRACE(::strsignal(sig));
    const Ran r =
        runShim({"--kill", std::to_string(sig)}, shimEnv().set("KESTAL_RELAY_REAL_TSGO", kFake));
    EXPECT_EQ(r.status, WaitStatus::killedBy(sig));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Here the signal comes from the test while tsgo hangs, so the shim has to notice a death that can
// happen at any moment after the start.
TEST(PassThrough, TsgoKilledFromOutsideEndsTheShimBySameSignal) {
  const int signals[] = {SIGKILL, SIGTERM, SIGSEGV};
  for (const int sig : signals) {
    SCOPED_TRACE(::strsignal(sig));
    Leftovers leftovers;
    Launch launch{kShim, {"--ready", "--hang"}};
    launch.env = shimEnv().set("KESTAL_RELAY_REAL_TSGO", kFake);
    std::optional<Process> shim = Process::start(launch);
    ASSERT_TRUE(shim);
    // Waiting for the newline makes sure the pid is complete. With only "ready 12" of "ready 1234"
    // read so far, the test would go on to signal the wrong process.
    ASSERT_TRUE(shim->waitStderr([](const std::string &e) { return e.find('\n') != e.npos; }));
    const std::optional<pid_t> tsgo = pidAfter(shim->stderrText(), "ready");
    ASSERT_TRUE(tsgo) << shim->stderrText();
    ASSERT_TRUE(leftovers.track(*tsgo));
    // Only tsgo is signalled, not the shim or the group, so the shim's own end can come only from
    // what it learns about its child.
    ASSERT_EQ(::kill(*tsgo, sig), 0);
    EXPECT_EQ(shim->wait(), WaitStatus::killedBy(sig));
    EXPECT_EQ(shim->stdoutText(), "");
    // Exactly the fake's ready line: the shim adds no message of its own about the death.
    EXPECT_EQ(shim->stderrText(), "ready " + std::to_string(*tsgo) + "\n");
  }
}

TEST(PassThrough, ProgramThatCannotStartIsReportedWithItsQuotedPath) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string envRealTsgo; // "-": unset
    std::string wantErr;
  };
  // Empty and unset are different here: an empty variable is used as a path and fails, which is
  // why "-" stands for unset. The path is printed in quotes with quotes and backslashes escaped,
  // so a"b\c appears as a\"b\\c. Error 2 means that nothing was found, error 13 that something was
  // found but may not be executed.
  const Case cases[] = {
      {"missing absolute path",
       {},
       "/nonexistent/tsgo",
       "kestal-relay-shim: failed to spawn real tsgo \"/nonexistent/tsgo\": No such file or "
       "directory (os error 2)\n"},
      {"empty path from the environment",
       {"--version"},
       "",
       "kestal-relay-shim: failed to spawn real tsgo \"\": No such file or directory (os error "
       "2)\n"},
      {"empty path by option",
       {"--real-tsgo", ""},
       "-",
       "kestal-relay-shim: failed to spawn real tsgo \"\": No such file or directory (os error "
       "2)\n"},
      {"name not found on PATH",
       {},
       "kestal-no-such-tsgo",
       "kestal-relay-shim: failed to spawn real tsgo \"kestal-no-such-tsgo\": No such file or "
       "directory (os error 2)\n"},
      {"an option name taken as the path",
       {"--real-tsgo", "--control-dir"},
       "-",
       "kestal-relay-shim: failed to spawn real tsgo \"--control-dir\": No such file or "
       "directory (os error 2)\n"},
      {"quote and backslash in the path",
       {},
       "/nonexistent/a\"b\\c",
       "kestal-relay-shim: failed to spawn real tsgo \"/nonexistent/a\\\"b\\\\c\": No such "
       "file or directory (os error 2)\n"},
      {"file that is not executable",
       {},
       "@DIR/plain",
       "kestal-relay-shim: failed to spawn real tsgo \"@DIR/plain\": Permission denied (os "
       "error 13)\n"},
      {"a directory",
       {},
       "@DIR",
       "kestal-relay-shim: failed to spawn real tsgo \"@DIR\": Permission denied (os error "
       "13)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The content is a valid script start, so the missing execute permission in mode 0644 is what
    // makes the start fail.
    ASSERT_TRUE(writeFile(dir.file("plain"), "#!/bin/sh\n", 0644));
    Env env = shimEnv();
    if (c.envRealTsgo != "-") {
      env.set("KESTAL_RELAY_REAL_TSGO", withDir(c.envRealTsgo, dir.path()));
    }
    const Ran r = runShim(c.args, env);
    EXPECT_EQ(r.status, WaitStatus::exited(1));
    EXPECT_EQ(r.out, "");
    // The placeholder is replaced in the expected text as well as in the configured path, because
    // the temporary directory is known only at run time.
    EXPECT_EQ(r.err, withDir(c.wantErr, dir.path()));
  }
}

// A symlink named tsgo-fake makes the fake reachable under a name that is looked up, and the
// recorded arguments show under which name it was started.
TEST(PassThrough, ProgramWithoutSlashIsLookedUpOnPath) {
  struct Case {
    std::string_view name;
    std::string realTsgo;
    std::string path;
    std::string cwd;
  };
  // The second case has to pass over a directory that does not exist and one without the program.
  // The last two put only the empty directory on PATH, so finding the program there proves that
  // the working directory was used.
  const Case cases[] = {
      {"in the only PATH directory", "tsgo-fake", "@DIR/bin", ""},
      {"in a later PATH directory", "tsgo-fake", "@DIR/missing:@DIR/empty:@DIR/bin", ""},
      {"a relative path with a slash is not looked up", "./tsgo-fake", "@DIR/empty", "@DIR/bin"},
      {"a relative path from the working directory", "bin/tsgo-fake", "@DIR/empty", "@DIR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(kFake, dir.file("bin/tsgo-fake").c_str()), 0);
    // The "--" closes the shim's options, so "--version" is left for tsgo and must appear in its
    // arguments.
    Launch launch{kShim, {"--real-tsgo", c.realTsgo, "--", "--version"}};
    launch.env = shimEnv()
                     .set("PATH", withDir(c.path, dir.path()))
                     .set("FAKE_TSGO_ARGV_FILE", dir.file("argv"));
    launch.cwd = withDir(c.cwd, dir.path());
    const Ran r = runShim(launch);
    EXPECT_EQ(r.status, WaitStatus::exited(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The program's name slot carries the configured path as given, not the one found.
    EXPECT_EQ(readFile(dir.file("argv")), lines({c.realTsgo, "--version"}));
  }
}

// The reverse of the previous direction: the shim is signalled and tsgo must not be affected.
TEST(PassThrough, SignalToTheShimEndsItByDefaultActionAndLeavesTsgoRunning) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (const int sig : signals) {
    SCOPED_TRACE(::strsignal(sig));
    Leftovers leftovers;
    Launch launch{kShim, {"--ready", "--hang"}};
    launch.env = shimEnv().set("KESTAL_RELAY_REAL_TSGO", kFake);
    std::optional<Process> shim = Process::start(launch);
    ASSERT_TRUE(shim);
    ASSERT_TRUE(shim->waitStderr([](const std::string &e) { return e.find('\n') != e.npos; }));
    const std::optional<pid_t> tsgo = pidAfter(shim->stderrText(), "ready");
    ASSERT_TRUE(tsgo) << shim->stderrText();
    ASSERT_TRUE(leftovers.track(*tsgo));

    ASSERT_TRUE(shim->sendSignal(sig));
    // The wait has to come before the checks on tsgo, because a process gets a new parent only
    // when its old one has ended.
    EXPECT_EQ(shim->wait(), WaitStatus::killedBy(sig));
    EXPECT_EQ(shim->stdoutText(), "");
    EXPECT_EQ(shim->stderrText(), "ready " + std::to_string(*tsgo) + "\n");
    // No parent-death signal and no group kill: tsgo outlives the shim, now our child.
    EXPECT_TRUE(isRunning(*tsgo));
    // Linux gives an orphan to its nearest ancestor marked as a subreaper, so seeing the test's
    // pid relies on the test process having that role. If the stat cannot be read, a default
    // ProcStat is compared instead of an empty optional being dereferenced.
    EXPECT_EQ(readProcStat(*tsgo).value_or(ProcStat{}).ppid, ::getpid());
  }
}

// A "tsgo" that is the shim again (a wrapper script, found by path or on PATH) must not start
// shims without end: the shim that finds itself started by a shim says so and starts nothing.
// The wrapper counts its runs and gives up after a few, so a broken check ends too.
TEST(StartedByItself, RefusesAtOnceInEitherMode) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool onPath; // the real tsgo is "tsgo", found on PATH
  };
  const Case cases[] = {
      {"relay mode, a wrapper by its path", {"--lsp", "--stdio"}, false},
      {"relay mode, a wrapper named tsgo on PATH", {"--lsp", "--stdio"}, true},
      {"pass-through mode", {"--version"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string wrapper = dir.file("tsgo");
    // The count starts at 0 when the file does not exist yet. Runs one to three go on to the shim
    // and the fourth exits with 99, a status the test does not expect. Because of exec, the inner
    // shim takes over the wrapper's process instead of becoming its child.
    ASSERT_TRUE(writeFile(wrapper,
                          "#!/bin/sh\n"
                          "n=$(cat \"$RUNS\" 2>/dev/null || echo 0)\n"
                          "n=$((n + 1))\n"
                          "echo \"$n\" > \"$RUNS\"\n"
                          "[ \"$n\" -gt 3 ] && exit 99\n"
                          "exec \"$SHIM\" \"$@\"\n",
                          0755));
    const std::string realTsgo = c.onPath ? "tsgo" : wrapper;
    Env env = shimEnv();
    env.set("RUNS", dir.file("runs"))
        .set("SHIM", kShim)
        .set("KESTAL_RELAY_REAL_TSGO", realTsgo)
        .set("KESTAL_RELAY_CONTROL_DIR", dir.file("ctl"))
        .set("KESTAL_RELAY_SESSION_KEY", "k");
    if (c.onPath) {
      // The wrapper's directory comes first so that "tsgo" finds it. The system directories must
      // stay, since the script itself runs cat.
      env.set("PATH", dir.path() + ":/usr/bin:/bin");
    }
    const Ran r = runShim(c.args, env);
    EXPECT_EQ(r.status, WaitStatus::exited(1));
    EXPECT_EQ(r.out, "");
    // The whole text is expected once, so only one of the two shims involved may write to the
    // shared stderr.
    EXPECT_EQ(r.err, "kestal-relay-shim: the real tsgo \"" + realTsgo +
                         "\" starts kestal-relay-shim again instead of being tsgo; set "
                         "--real-tsgo (or KESTAL_RELAY_REAL_TSGO) to the tsgo program itself, not "
                         "to the shim or a wrapper that runs it\n");
    // One run means that the outer shim started the wrapper and the inner shim stopped before
    // starting it again.
    EXPECT_EQ(readFile(dir.file("runs")), std::optional<std::string>("1\n"));
    // Relay mode is given this control directory, and a refused start must leave no entry behind
    // in it.
    EXPECT_EQ(listDir(dir.file("ctl")), std::vector<std::string>{});
  }
}

} // namespace
} // namespace kestal::proctest
