// The shim's command line as an editor or a tool meets it: the identity probe, every refusal of
// arguments and settings, and the checks that come before anything is started.
#include "process/shim_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestal::proctest {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Settings that would let the shim start the fake in either mode, so that a probe or a refusal
// that wrongly went on would leave a trace: the fake writes @DIR/started, relay mode creates
// @DIR/control.
const Vars kEverySetting = {
    {"KESTAL_RELAY_REAL_TSGO", kFake},
    {"KESTAL_RELAY_CONTROL_DIR", "@DIR/control"},
    {"KESTAL_RELAY_SESSION_KEY", "k"},
};

// Builds the environment in a fixed order: what shimEnv() gives, the file where the fake records
// its arguments, then the case's own variables. Each value goes through withDir, which puts dir in
// place of @DIR, so with dir /tmp/a the value "@DIR/control" becomes /tmp/a/control.
Env envWith(const Vars &vars, const std::string &dir) {
  Env env = shimEnv();
  // Set for each case, also one with no variables of its own. Without it a fake that was wrongly
  // started would leave nothing in dir, and the empty listing that the tests expect would prove
  // less.
  env.set("FAKE_TSGO_ARGV_FILE", dir + "/started");
  for (const auto &[name, value] : vars) {
    env.set(name, withDir(value, dir));
  }
  return env;
}

// The probe has to win over whatever else is wrong with the line: an unknown argument on either
// side, an option without its value, no settings. The hardest case is {"--session-key",
// "--kestal-shim-identity"}: a parser that simply took the second word as the key would never see
// the probe.
TEST(IdentityProbe, AnywhereBeforeDoubleDashPrintsTheIdentityLineAndStartsNothing) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    // An empty list means that the case adds no KESTAL_RELAY_ setting. The variables from
    // shimEnv() and the fake's argv file are still there, because envWith puts them in first.
    Vars env;
  };
  const Case cases[] = {
      {"alone", {"--kestal-shim-identity"}, kEverySetting},
      {"alone, no environment at all", {"--kestal-shim-identity"}, {}},
      {"before an unknown argument", {"--kestal-shim-identity", "--bogus"}, kEverySetting},
      {"after an unknown argument", {"--bogus", "--kestal-shim-identity"}, kEverySetting},
      {"after --lsp", {"--lsp", "--kestal-shim-identity"}, kEverySetting},
      {"where --session-key expects its value",
       {"--session-key", "--kestal-shim-identity"},
       kEverySetting},
      {"where --real-tsgo expects its value", {"--real-tsgo", "--kestal-shim-identity"}, {}},
      {"after complete options",
       {"--real-tsgo", kFake, "--control-dir", "@DIR/control", "--session-key", "k",
        "--kestal-shim-identity"},
       {}},
      {"before a valueless option", {"--kestal-shim-identity", "--control-dir"}, {}},
      {"before --", {"--kestal-shim-identity", "--", "--lsp"}, kEverySetting},
      {"twice", {"--kestal-shim-identity", "--kestal-shim-identity"}, {}},
      {"among forwarded tsgo arguments",
       {"--lsp", "--stdio", "--kestal-shim-identity"},
       kEverySetting},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that what one case leaves behind cannot show up in the
    // listing of the next.
    TempDir dir;
    // Arguments and variables are expanded with the same directory, so "@DIR/control" means one
    // folder whether it comes as an option or from the environment.
    const Ran r = runShim(withDir(c.args, dir.path()), envWith(c.env, dir.path()));
    EXPECT_EQ(r.status, WaitStatus::exited(0));
    EXPECT_EQ(r.out, kIdentityLine);
    EXPECT_EQ(r.err, "");
    // One listing covers both modes: a started fake would show as "started", and relay mode as
    // "control".
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{}) << "something was started";
  }
}

// The limits of the probe: it ends at "--", and only the exact spelling counts. A first argument
// that is not one of the shim's options goes to tsgo as it stands, so "--kestal-shim-identity=1"
// arrives unchanged and is not refused.
TEST(IdentityProbe, OptionAfterDoubleDashOrWithAValueIsForwardedToTsgo) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    // The whole argv the fake should see, beginning with its own path. A "--" that ends the shim's
    // options is consumed: {"--", "--kestal-shim-identity"} arrives as the path and one argument.
    std::vector<std::string> wantArgv;
  };
  const Case cases[] = {
      {"after a leading --", {"--", "--kestal-shim-identity"}, {kFake, "--kestal-shim-identity"}},
      {"after options and --",
       {"--real-tsgo", kFake, "--", "--kestal-shim-identity"},
       {kFake, "--kestal-shim-identity"}},
      {"with an equals sign", {"--kestal-shim-identity=1"}, {kFake, "--kestal-shim-identity=1"}},
      {"in other letter case", {"--KESTAL-SHIM-IDENTITY"}, {kFake, "--KESTAL-SHIM-IDENTITY"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The tsgo path is the one setting needed here. None of these lines holds --lsp, so neither a
    // control directory nor a session key is asked for.
    const Ran r = runShim(c.args, envWith({{"KESTAL_RELAY_REAL_TSGO", kFake}}, dir.path()));
    EXPECT_EQ(r.status, WaitStatus::exited(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // readFile gives an optional, so a fake that never ran shows as a failed comparison here and
    // not as a crash.
    EXPECT_EQ(readFile(dir.file("started")), lines(c.wantArgv));
  }
}

// A tool that asks for the identity must be able to tell "no answer could be written" from
// success. A full device and a closed pipe fail in different ways, so both are tried.
TEST(IdentityProbe, UnwritableStdoutEndsWithAFailureStatusAndOneDiagnostic) {
  struct Case {
    std::string_view name;
    StdoutTarget target;
  };
  const Case cases[] = {
      {"reader gone", StdoutTarget::ClosedPipe},
      {"device full", StdoutTarget::DevFull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch{kShim, {"--kestal-shim-identity"}};
    launch.env = shimEnv();
    launch.stdoutTarget = c.target;
    const Ran r = runShim(launch);
    // Stops the case when there is no status, since the next lines dereference it.
    ASSERT_TRUE(r.status);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The shim
    // has to get past that, see the write fail and exit by itself, or it could not print its
    // diagnostic.
    EXPECT_FALSE(r.status->signaled) << *r.status;
    // Only "not zero" is promised here; the exact code is left open.
    EXPECT_NE(r.status->code, 0);
    EXPECT_TRUE(isOneDiagnosticLine(r.err)) << r.err;
  }
}

// Pins the order of the checks along with their texts: first the arguments, then the tsgo path,
// then for relay mode the control directory and last the session key. Where a case has two faults,
// the expected line names the one that is checked first.
TEST(CommandLine, RefusalsAreOneLineAndStartNothing) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Vars env;
    std::string wantErr;
    // 2 for a fault in the arguments or a missing tsgo path, 1 for a setting that only relay mode
    // needs.
    int wantCode;
  };
  const Case cases[] = {
      // Arguments after an option must be options or "--".
      {"--lsp straight after an option",
       {"--real-tsgo", kFake, "--lsp"},
       {},
       "kestal-relay-shim: unknown argument \"--lsp\"\n",
       2},
      {"unknown option after an option",
       {"--control-dir", "@DIR/control", "--bogus"},
       kEverySetting,
       "kestal-relay-shim: unknown argument \"--bogus\"\n",
       2},
      {"an equals sign makes no option",
       {"--session-key", "k", "--real-tsgo=/x"},
       kEverySetting,
       "kestal-relay-shim: unknown argument \"--real-tsgo=/x\"\n",
       2},
      {"a plain word after an option",
       {"--real-tsgo", kFake, "version"},
       {},
       "kestal-relay-shim: unknown argument \"version\"\n",
       2},
      {"the first unknown argument is named",
       {"--real-tsgo", kFake, "--x", "--y"},
       {},
       "kestal-relay-shim: unknown argument \"--x\"\n",
       2},
      {"an empty argument after an option",
       {"--real-tsgo", kFake, ""},
       {},
       "kestal-relay-shim: unknown argument \"\"\n",
       2},
      {"quotes, backslashes and controls are escaped",
       {"--real-tsgo", kFake, "a\"b\\c\td\re\nf\x01"},
       {},
       "kestal-relay-shim: unknown argument \"a\\\"b\\\\c\\td\\re\\nf\\u{1}\"\n",
       2},
      {"non-ASCII letters are kept",
       {"--real-tsgo", kFake, "caf\xc3\xa9"},
       {},
       "kestal-relay-shim: unknown argument \"caf\xc3\xa9\"\n",
       2},
      // An option as the last argument.
      {"--real-tsgo without value",
       {"--real-tsgo"},
       {},
       "kestal-relay-shim: --real-tsgo requires a value\n",
       2},
      {"--control-dir without value, though set in the environment",
       {"--control-dir"},
       kEverySetting,
       "kestal-relay-shim: --control-dir requires a value\n",
       2},
      {"--session-key without value after other options",
       {"--real-tsgo", kFake, "--session-key"},
       {},
       "kestal-relay-shim: --session-key requires a value\n",
       2},
      // Parsing is over before the environment is read.
      {"unknown argument before a missing real tsgo",
       {"--control-dir", "@DIR/control", "--bogus"},
       {},
       "kestal-relay-shim: unknown argument \"--bogus\"\n",
       2},
      {"missing value before a missing real tsgo",
       {"--session-key"},
       {},
       "kestal-relay-shim: --session-key requires a value\n",
       2},
      // No real tsgo path.
      {"no arguments and no environment",
       {},
       {},
       "kestal-relay-shim: missing --real-tsgo (or KESTAL_RELAY_REAL_TSGO)\n",
       2},
      {"relay arguments without a real tsgo",
       {"--lsp"},
       {{"KESTAL_RELAY_CONTROL_DIR", "@DIR/control"}, {"KESTAL_RELAY_SESSION_KEY", "k"}},
       "kestal-relay-shim: missing --real-tsgo (or KESTAL_RELAY_REAL_TSGO)\n",
       2},
      {"options without --real-tsgo",
       {"--control-dir", "@DIR/control", "--session-key", "k", "--", "--lsp"},
       {},
       "kestal-relay-shim: missing --real-tsgo (or KESTAL_RELAY_REAL_TSGO)\n",
       2},
      {"a real tsgo variable that is not UTF-8 is absent",
       {"--version"},
       {{"KESTAL_RELAY_REAL_TSGO", "/usr/bin/\xff\xfe"}},
       "kestal-relay-shim: missing --real-tsgo (or KESTAL_RELAY_REAL_TSGO)\n",
       2},
      // Relay mode needs its two settings, the control directory first.
      {"relay mode without control directory",
       {"--lsp", "--stdio"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake}, {"KESTAL_RELAY_SESSION_KEY", "k"}},
       "kestal-relay-shim: missing --control-dir (required for the --lsp relay)\n",
       1},
      {"relay mode without either setting names the control directory",
       {"--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake}},
       "kestal-relay-shim: missing --control-dir (required for the --lsp relay)\n",
       1},
      {"--lsp in any position selects relay mode",
       {"--stdio", "--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake}, {"KESTAL_RELAY_SESSION_KEY", "k"}},
       "kestal-relay-shim: missing --control-dir (required for the --lsp relay)\n",
       1},
      {"a control directory variable that is not UTF-8 is absent",
       {"--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake},
        {"KESTAL_RELAY_CONTROL_DIR", "@DIR/\xc3("},
        {"KESTAL_RELAY_SESSION_KEY", "k"}},
       "kestal-relay-shim: missing --control-dir (required for the --lsp relay)\n",
       1},
      {"relay mode without session key",
       {"--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake}, {"KESTAL_RELAY_CONTROL_DIR", "@DIR/control"}},
       "kestal-relay-shim: missing --session-key (required for the --lsp relay)\n",
       1},
      {"relay mode by options without session key",
       {"--real-tsgo", kFake, "--control-dir", "@DIR/control", "--", "x", "--lsp"},
       {},
       "kestal-relay-shim: missing --session-key (required for the --lsp relay)\n",
       1},
      {"a session key variable that is not UTF-8 is absent",
       {"--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake},
        {"KESTAL_RELAY_CONTROL_DIR", "@DIR/control"},
        {"KESTAL_RELAY_SESSION_KEY", "\x80"}},
       "kestal-relay-shim: missing --session-key (required for the --lsp relay)\n",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Ran r = runShim(withDir(c.args, dir.path()), envWith(c.env, dir.path()));
    EXPECT_EQ(r.status, WaitStatus::exited(c.wantCode));
    EXPECT_EQ(r.out, "");
    // Compared whole, with the final newline, so a second line or a changed word fails the case.
    EXPECT_EQ(r.err, c.wantErr);
    // Also holds for the cases that name a control directory but lack the session key: "control"
    // must not be created before both settings are known.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{}) << "something was started";
  }
}

// Bad bytes are treated differently by source. In an argument they are refused with status 2,
// wherever the argument stands, even if it would only be forwarded; in a settings variable they
// make the variable count as absent, as the refusal cases above show.
TEST(CommandLine, ArgumentThatIsNotUtf8IsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
  };
  // Different ways to break UTF-8: 0xff occurs in no valid text, 0xe9 opens a sequence that does
  // not follow, and 0x80 is a continuation byte with nothing before it.
  const Case cases[] = {
      {"first argument", {"\xff"}},
      {"forwarded argument", {"--version", "caf\xe9"}},
      {"forwarded relay argument", {"--lsp", "\xc0\xaf"}},
      {"option value", {"--real-tsgo", kFake, "--session-key", "\xed\xa0\x80", "--", "x"}},
      {"after --", {"--real-tsgo", kFake, "--", "ok", "\x80"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // All settings are given, so no missing one can be the reason for the refusal; without the bad
    // bytes the fake could start.
    const Ran r = runShim(c.args, envWith(kEverySetting, dir.path()));
    EXPECT_EQ(r.status, WaitStatus::exited(2));
    EXPECT_EQ(r.out, "");
    // Only the shape of the message is checked, one diagnostic line, not its wording.
    EXPECT_TRUE(isOneDiagnosticLine(r.err)) << r.err;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{}) << "something was started";
  }
}

// tsgo is spawned before the relay makes anything in its control directory, so a failed spawn
// leaves nothing to clean up and no advertisement that a companion could find. The status is 1,
// since the arguments themselves were in order.
TEST(RelayLaunch, ProgramThatCannotStartIsReportedBeforeTheControlSideExists) {
  struct Case {
    std::string_view name;
    std::string realTsgo;
    // The shim's PATH. For the bare name it is "@DIR/bin", which holds only "plain", so the lookup
    // fails whatever is installed on the machine.
    std::string path;
    std::string wantErr;
  };
  const Case cases[] = {
      {"missing absolute path", "/nonexistent/tsgo", "/usr/bin:/bin",
       "kestal-relay-shim: spawn real tsgo \"/nonexistent/tsgo\": No such file or directory (os "
       "error 2)\n"},
      {"name not on PATH", "kestal-no-such-tsgo", "@DIR/bin",
       "kestal-relay-shim: spawn real tsgo \"kestal-no-such-tsgo\": No such file or directory "
       "(os error 2)\n"},
      {"file that is not executable", "@DIR/bin/plain", "/usr/bin:/bin",
       "kestal-relay-shim: spawn real tsgo \"@DIR/bin/plain\": Permission denied (os error 13)\n"},
      {"empty path", "", "/usr/bin:/bin",
       "kestal-relay-shim: spawn real tsgo \"\": No such file or directory (os error 2)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Separate from dir, which already holds "bin"; here any entry at all would be the shim's
    // work.
    TempDir control;
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
    // Mode 0644 has no execute bit, so the spawn fails with "Permission denied" and not with "No
    // such file or directory".
    ASSERT_TRUE(writeFile(dir.file("bin/plain"), "#!/bin/sh\n", 0644));
    Env env = shimEnv();
    env.set("PATH", withDir(c.path, dir.path()))
        .set("KESTAL_RELAY_REAL_TSGO", withDir(c.realTsgo, dir.path()))
        .set("KESTAL_RELAY_CONTROL_DIR", control.path())
        .set("KESTAL_RELAY_SESSION_KEY", "k");
    const Ran r = runShim({"--lsp"}, env);
    EXPECT_EQ(r.status, WaitStatus::exited(1));
    EXPECT_EQ(r.out, "");
    // The message quotes the path as the shim received it, so the expected text needs the same
    // @DIR expansion as the variable.
    EXPECT_EQ(r.err, withDir(c.wantErr, dir.path()));
    EXPECT_EQ(listDir(control.path()), std::vector<std::string>{})
        << "no socket directory and no advertisement";
  }
}

TEST(RelayLaunch, ForwardsTheTsgoArgumentsAndReadsOnlyMissingSettingsFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Vars env;
    std::vector<std::string> wantArgv;
  };
  // In the second case each variable holds a value that would do harm if it were read: two paths
  // that do not exist and a key that is not UTF-8. The run succeeds only if the options take their
  // place entirely.
  const Case cases[] = {
      {"editor arguments, settings from the environment",
       {"--lsp", "--stdio"},
       {{"KESTAL_RELAY_REAL_TSGO", kFake},
        {"KESTAL_RELAY_CONTROL_DIR", "@DIR/control"},
        {"KESTAL_RELAY_SESSION_KEY", "k"}},
       {kFake, "--lsp", "--stdio"}},
      {"settings by option, environment not consulted",
       {"--real-tsgo", kFake, "--control-dir", "@DIR/control", "--session-key", "k", "--", "--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", "/nonexistent/tsgo"},
        {"KESTAL_RELAY_CONTROL_DIR", "/nonexistent/control"},
        {"KESTAL_RELAY_SESSION_KEY", "\xff"}},
       {kFake, "--lsp"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the shim, so it is destroyed after it and the directory outlives the process
    // that uses it.
    TempDir dir;
    // Started directly rather than through runShim, because the relay keeps running while its
    // input is open and the test has to look at it in between.
    std::optional<Process> shim =
        Process::start(Launch{kShim, withDir(c.args, dir.path()), envWith(c.env, dir.path())});
    ASSERT_TRUE(shim);
    // Waits for the full expected text, so a file that is missing or only partly written just
    // prolongs the wait.
    EXPECT_TRUE(shim->waitUntil([&] { return readFile(dir.file("started")) == lines(c.wantArgv); }))
        << readFile(dir.file("started")).value_or("(tsgo not started)") << shim->stderrText();
    // The editor hangs up: the relay stops and the shim ends as tsgo does, or after killing it.
    shim->closeStdin();
    EXPECT_EQ(shim->wait(), WaitStatus::exited(0));
    EXPECT_EQ(shim->stdoutText(), "");
    EXPECT_EQ(shim->stderrText(), "");
  }
}

} // namespace
} // namespace kestal::proctest
