// doctor: checks a set-up one step at a time and says how to fix each failure: the shim and its
// identity, the real tsgo it would start, the control folder, the live shims, then a real round
// trip (a shim on a temporary workspace, an editor's initialize, a carrier, a hover, and nothing
// of the carrier seen by the editor). One line per check; status 0 only when every check passes.
#include "relay_ctl/main/commands.hpp"
#include "relay_ctl/main/editor_stand_in.hpp"
#include "relay_ctl/main/program_locator.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds each run of a probed program; describeEnd() prints it in whole seconds, so keep it a
// multiple of 1000 ms.
constexpr std::chrono::milliseconds kProbeLimit = 10s;
constexpr std::chrono::milliseconds kStopLimit = 10s;
constexpr std::string_view kTsgoVersionPrefix = "Version ";
// The probe carrier's name; the editor must never see it.
constexpr std::string_view kProbeName = "kestalDoctorProbe";

// The values index kMarks in Report::add() and kNames in Report::finish(), so a new or moved
// outcome needs the same change in both arrays.
enum class Outcome { Ok, Fail, Skip };

// One line of the report. A failure carries a fix; a pass or a skip leaves it empty, and then
// neither output form mentions it.
struct Check {
  std::string name;
  Outcome outcome = Outcome::Ok;
  std::string detail;
  std::string fix{};
};

// Collects the checks in the order they are added. Text output appears at once, so a slow later
// check doesn't hold back earlier results, while JSON is written as a single object by finish().
class Report {
public:
  explicit Report(const Context &ctx) : ctx_(ctx) {}

  void add(Check check) {
    if (!ctx_.out.json()) {
      static constexpr std::string_view kMarks[] = {"ok  ", "FAIL", "skip"};
      ctx_.out.text(std::string(kMarks[static_cast<int>(check.outcome)]) + " " + check.name + ": " +
                    check.detail + (check.fix.empty() ? "" : "; fix: " + check.fix) + "\n");
    }
    checks_.push_back(std::move(check));
  }
  // A skipped check counts as not passed, so a run that had to leave steps out can't end with
  // status 0. With no checks added yet the answer is true.
  [[nodiscard]] bool allPassed() const {
    for (const Check &c : checks_) {
      if (c.outcome != Outcome::Ok) {
        return false;
      }
    }
    return true;
  }
  // Call it once, after the last add(): in JSON mode each call would print the whole report again.
  int finish() const {
    if (ctx_.out.json()) {
      static constexpr std::string_view kNames[] = {"ok", "fail", "skip"};
      Json checks = Json::array();
      for (const Check &c : checks_) {
        Json j = {{"check", c.name},
                  {"status", kNames[static_cast<int>(c.outcome)]},
                  {"detail", c.detail}};
        if (!c.fix.empty()) {
          j["fix"] = c.fix;
        }
        checks.push_back(std::move(j));
      }
      ctx_.out.line({{"checks", checks}, {"ok", allPassed()}});
    }
    return allPassed() ? kOk : kFailure;
  }

private:
  const Context &ctx_;
  std::vector<Check> checks_;
};

// Without a newline, find() gives npos and substr() takes the whole text. Trailing carriage
// returns and spaces go too, so "Version 7 \r\n" becomes "Version 7"; empty text stays empty.
std::string firstLine(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// Runs the program and returns its identity line, or an empty string unless it exited with 0 and
// printed the expected prefix. A program that ended without an exit code fails the comparison with
// 0 as well.
std::string identityOf(const std::string &program) {
  const Captured c = runCaptured(program, {"--kestal-shim-identity"}, kProbeLimit);
  const std::string line = firstLine(c.out);
  return c.exitCode == 0 && line.starts_with(kIdentityPrefix) ? line : std::string();
}

// Also handed to locateRealTsgo() by runDoctor(), as the test that tells a shim from a real tsgo.
bool answersAsShim(const std::string &program) { return !identityOf(program).empty(); }

// Puts the end of a failed run into words. The order matters: a program that never started or ran
// out of time is reported as such before its exit code or signal is looked at.
std::string describeEnd(const Captured &c) {
  if (c.spawnError != 0) {
    return std::strerror(c.spawnError);
  }
  if (c.timedOut) {
    return "no answer within " + std::to_string(kProbeLimit.count() / 1000) + " s";
  }
  // Standard error is preferred, with standard output used only when it is empty. An exit code of
  // 2 with "bad flag" on standard error reads "exit 2: bad flag".
  const std::string said = firstLine(c.err.empty() ? c.out : c.err);
  return (c.exitCode ? "exit " + std::to_string(*c.exitCode)
                     : "killed by signal " + std::to_string(c.signal)) +
         (said.empty() ? "" : ": " + said);
}

// Passes only if the shim was found, answers the identity request and has exactly this program's
// version. It runs the probe itself rather than through identityOf(), because the failure text
// needs the whole captured result.
Check checkShim(const Located &shim) {
  Check c{"shim", Outcome::Ok, {}};
  if (shim.path.empty()) {
    return {"shim", Outcome::Fail, std::string(kShimName) + " not found in " + shim.searched,
            "install kestal-relay-shim beside kestal-relay-ctl or on PATH, or give doctor "
            "--shim PATH"};
  }
  const Captured probe = runCaptured(shim.path, {"--kestal-shim-identity"}, kProbeLimit);
  const std::string line = firstLine(probe.out);
  if (probe.exitCode != 0 || !line.starts_with(kIdentityPrefix)) {
    return {"shim", Outcome::Fail,
            shim.path + " (" + shim.source + ") did not answer --kestal-shim-identity (" +
                describeEnd(probe) + ")",
            "point doctor --shim at kestal-relay-shim"};
  }
  // What follows the prefix is compared as a whole, so any extra text after the version counts as
  // a mismatch.
  const std::string version = line.substr(kIdentityPrefix.size());
  if (version != KESTAL_VERSION) {
    return {"shim", Outcome::Fail,
            shim.path + " is version " + version + ", kestal-relay-ctl is " + KESTAL_VERSION,
            "install kestal-relay-shim and kestal-relay-ctl from the same release"};
  }
  c.detail = shim.path + " (" + shim.source + "), " + line;
  return c;
}

// Two report lines from one examination, plus the path for the later steps; path is empty whenever
// usable is false.
struct TsgoChecks {
  Check found;
  Check version;
  std::string path{}; // set once usable
  bool usable = false;
};

// Goes from the cheapest test to the dearest and returns at the first failure. Until the program
// has been run with --version, the version check keeps its initial Skip, so a failure to find tsgo
// isn't reported twice.
TsgoChecks checkTsgo(const Located &tsgo, const std::string &shimPath) {
  const std::string fixPath = "install the real tsgo (npm install @typescript/native-preview) and "
                              "set KESTAL_RELAY_REAL_TSGO to its native binary, "
                              "node_modules/@typescript/native-preview-linux-x64/lib/tsgo";
  TsgoChecks t{
      {"tsgo", Outcome::Ok, {}}, {"tsgo version", Outcome::Skip, "needs the real tsgo"}, {}};
  if (tsgo.path.empty()) {
    t.found = {"tsgo", Outcome::Fail, "no real tsgo: looked at " + tsgo.searched, fixPath};
    return t;
  }
  const std::string where = tsgo.path + " (" + tsgo.source + ")";
  if (::access(tsgo.path.c_str(), X_OK) != 0) {
    t.found = {"tsgo", Outcome::Fail, where + " cannot be run: " + std::strerror(errno),
               "point KESTAL_RELAY_REAL_TSGO at an executable real tsgo, or " + fixPath};
    return t;
  }
  std::error_code ec;
  // equivalent() compares the files themselves, so a symbolic link to the shim is recognised. With
  // the error_code overload a failed comparison yields false instead of throwing, and the identity
  // probe then decides.
  const bool sameAsShim = !shimPath.empty() && std::filesystem::equivalent(tsgo.path, shimPath, ec);
  // The probe also catches a wrapper, which is a different file but passes the identity request on
  // to the shim. It isn't run when the files are already known to be the same.
  if (sameAsShim || answersAsShim(tsgo.path)) {
    t.found = {"tsgo", Outcome::Fail,
               where + " is kestal-relay-shim itself, which would start itself",
               "point KESTAL_RELAY_REAL_TSGO at the real tsgo, not at the shim or its wrapper; " +
                   fixPath};
    return t;
  }
  t.found.detail = where;
  const Captured v = runCaptured(tsgo.path, {"--version"}, kProbeLimit);
  const std::string line = firstLine(v.out);
  if (v.exitCode != 0 || !line.starts_with(kTsgoVersionPrefix)) {
    t.version = {"tsgo version", Outcome::Fail,
                 tsgo.path + " --version did not print \"Version …\" (" + describeEnd(v) + ")",
                 "point KESTAL_RELAY_REAL_TSGO at the real tsgo; " + fixPath};
    return t;
  }
  // Reached only when every test has passed; usable and path are set together here and nowhere
  // else.
  t.version = {"tsgo version", Outcome::Ok, line.substr(kTsgoVersionPrefix.size())};
  t.path = tsgo.path;
  t.usable = true;
  return t;
}

// A fresh workspace under $TMPDIR (or /tmp) with a tsconfig and one file, removed at the end.
class TempWorkspace {
public:
  // mkdtemp() replaces the X characters in the string's own buffer, so afterwards pattern holds
  // the path of the new folder. If it fails, root_ stays empty and no files are written.
  TempWorkspace() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestal-doctor-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      root_ = pattern;
      std::filesystem::create_directory(root_ + "/src");
      std::ofstream(root_ + "/tsconfig.json") << R"({"compilerOptions":{"strict":true}})" << '\n';
      std::ofstream(root_ + "/src/main.ts") << "export const answer = 42;\n";
    }
  }
  TempWorkspace(const TempWorkspace &) = delete;
  TempWorkspace &operator=(const TempWorkspace &) = delete;
  ~TempWorkspace() {
    // An empty root_ means that no folder was created, so there is nothing to remove.
    if (!root_.empty()) {
      // Taking the error code keeps a failed removal from throwing out of the destructor;
      // leftovers are ignored.
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  [[nodiscard]] const std::string &root() const { return root_; }

private:
  std::string root_;
};

// The advertisement of the shim with this pid, once it is live; none when the shim ended first.
std::optional<rc::Advertisement> awaitAdvertisement(const std::string &folder, pid_t pid,
                                                    EditorStandIn &editor,
                                                    std::chrono::milliseconds limit) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !editor.ended()) {
    // A failed scan isn't final: the loop tries again until the deadline, since the folder may not
    // be ready while the shim is still starting.
    if (rc::Result<std::vector<rc::Found>> found = rc::scan(folder)) {
      for (const rc::Advertisement &ad : rc::liveShims(found.value())) {
        // Other shims may be live in the same folder, so only the pid tells which advertisement
        // belongs to the one just started.
        if (ad.pid == pid) {
          return ad;
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Sorts the scan's findings: live shims are described, dead ones counted, and the first untrusted
// or malformed entry fails the check at once. `own` is the pid of doctor's shim, which is left out
// of the list; callers pass 0 when none is running.
Check checkLiveShims(const Context &ctx, const std::string &folder, pid_t own) {
  rc::Result<std::vector<rc::Found>> found = rc::scan(folder);
  if (!found) {
    return {"live shims", Outcome::Fail, found.error().message(),
            "make the control folder readable by you"};
  }
  std::string live;
  std::size_t stale = 0;
  rc::SelectOptions so;
  so.timeout = ctx.timeout();
  so.canceller = ctx.canceller;
  for (const rc::Found &f : found.value()) {
    if (f.state == rc::Liveness::Live && f.advertisement->pid != own) {
      // If a shim doesn't give its workspace roots, it is still listed, with an empty list of
      // roots, and the check doesn't fail.
      rc::Result<std::vector<std::string>> roots = rc::workspaceRoots(*f.advertisement, so);
      live += (live.empty() ? "" : "; ") +
              rc::describe(*f.advertisement, roots ? roots.value() : std::vector<std::string>{});
    } else if (f.state == rc::Liveness::PidGone || f.state == rc::Liveness::Refused) {
      // Both states count as dead shims. They are only mentioned in the detail, and the check
      // still passes.
      ++stale;
    } else if (f.state == rc::Liveness::Untrusted || f.state == rc::Liveness::Malformed) {
      return {"live shims", Outcome::Fail, f.reason,
              "remove " + f.path + " (no shim of yours wrote it)"};
    }
  }
  // With nothing live and two stale entries, the detail starts "none running in", names the folder
  // and ends with the note about 2 left behind.
  std::string detail = live.empty() ? "none running in " + folder : live;
  if (stale > 0) {
    detail += " (" + std::to_string(stale) +
              " left behind by dead shims: kestal-relay-ctl list --prune removes them)";
  }
  return {"live shims", Outcome::Ok, detail};
}

// Plays the editor and the control client against the same shim. On the way to success it stops
// the editor itself, because the last test needs the complete traffic; an earlier failure returns
// with the editor running, and runDoctor() stops it.
Check roundTrip(const Context &ctx, EditorStandIn &editor, const rc::Advertisement &ad,
                const std::string &root) {
  const std::string name = "round trip";
  const std::string fix = "run the shim with KESTAL_RELAY_TRACE=/tmp/kestal-trace.jsonl to see "
                          "the traffic; see docs/control-protocol.md";
  const Json rootUri = rc::fileUri(root);
  const Json initialize = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"processId", ::getpid()},
        {"rootUri", rootUri},
        {"capabilities", Json::object()},
        {"workspaceFolders", Json::array({{{"uri", rootUri}, {"name", "doctor"}}})}}}};
  // The answer is matched by the id 1 set above. The control session is opened only after it, when
  // the server behind the shim has been initialized.
  if (!editor.send(initialize) || !editor.awaitResponse(1, ctx.timeout())) {
    return {name, Outcome::Fail,
            "tsgo did not answer the editor's initialize: " + firstLine(editor.errors()), fix};
  }
  (void)editor.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}});
  rc::Result<rc::Session> s = rc::Session::open(ad, ctx.sessionOptions());
  if (!s) {
    return {name, Outcome::Fail, "control connection: " + s.error().message(), fix};
  }
  // The carrier stands for src/probe.ts, a file never written to disk, so "./main.js" is resolved
  // beside it, to the workspace's src/main.ts.
  rc::Result<rc::Carrier> carrier =
      s->openCarrier({.text = "import { answer } from \"./main.js\";\nexport const " +
                              std::string(kProbeName) + " = answer + 1;\n",
                      .standsFor = root + "/src/probe.ts"});
  if (!carrier) {
    return {name, Outcome::Fail, "opening a carrier: " + carrier.error().message(), fix};
  }
  rc::Result<Json> hover = carrier->hover(1, 15);
  if (!hover) {
    return {name, Outcome::Fail, "hover: " + hover.error().message(), fix};
  }
  // Searching the compact JSON text avoids depending on the shape of the hover's contents.
  const std::string shown = Output::compact(hover.value());
  if (shown.find(kProbeName) == std::string::npos) {
    return {name, Outcome::Fail, "the hover did not name the carrier's constant: " + shown, fix};
  }
  if (rc::Result<void> closed = carrier->close(); !closed) {
    return {name, Outcome::Fail, "closing the carrier: " + closed.error().message(), fix};
  }
  // The editor goes away; everything the shim passed on is in by the time it has ended.
  editor.stop(kStopLimit);
  // stop() has joined the reader thread, so this list is final. Either the carrier folder's name
  // or the probe's name in any message fails the check; the quoted message is cut to 300 bytes.
  for (const std::string &message : editor.received()) {
    if (message.find(rc::kCarrierFolderName) != std::string::npos ||
        message.find(kProbeName) != std::string::npos) {
      return {name, Outcome::Fail, "the editor saw the carrier: " + message.substr(0, 300),
              "report this as a fault of kestal-relay-shim, with the message above"};
    }
  }
  return {name, Outcome::Ok,
          "carrier opened, hover answered, nothing of it reached the editor (" +
              std::to_string(editor.received().size()) + " messages)"};
}

// Runs the checks in order of dependence. Every path reports the same six checks, marking as
// skipped those whose needs aren't met, and ends in Report::finish() for the exit status.
int runDoctor(const Context &ctx, const std::string &shimGiven) {
  Report report(ctx);
  const Located shim = locateShim(shimGiven);
  report.add(checkShim(shim));
  // Only the shim check has been added so far, so this is its result alone; taken after a later
  // add() it would mix in other checks.
  const bool shimUsable = report.allPassed();

  const TsgoChecks tsgo = checkTsgo(locateRealTsgo(&answersAsShim), shim.path);
  report.add(tsgo.found);
  report.add(tsgo.version);

  rc::Result<std::string> folder = ctx.controlFolder();
  if (!folder) {
    report.add({"control folder", Outcome::Fail, folder.error().message(),
                "set KESTAL_RELAY_CONTROL_DIR to a folder of your own, or XDG_RUNTIME_DIR"});
    report.add({"live shims", Outcome::Skip, "needs a control folder"});
    report.add({"round trip", Outcome::Skip, "needs a control folder"});
    return report.finish();
  }
  // Without a shim and a tsgo that work, nothing can be started, but the live shims can still be
  // listed because that only reads the folder.
  if (!shimUsable || !tsgo.usable) {
    report.add({"control folder", Outcome::Skip,
                folder.value() + ": checking it starts the shim, which needs the checks above"});
    report.add(checkLiveShims(ctx, folder.value(), 0));
    report.add({"round trip", Outcome::Skip, "needs the shim and the real tsgo"});
    return report.finish();
  }

  // The shim itself decides whether it accepts the folder: start it there.
  TempWorkspace ws;
  std::string error;
  // Declared after the workspace and so destroyed before it: the shim is stopped before its files
  // are removed, whichever return is taken.
  std::unique_ptr<EditorStandIn> editor =
      EditorStandIn::start(shim.path,
                           {"--real-tsgo", tsgo.path, "--control-dir", folder.value(),
                            "--session-key", "kestal-doctor", "--", "--lsp", "--stdio"},
                           &error);
  std::optional<rc::Advertisement> ad;
  if (editor) {
    ad = awaitAdvertisement(folder.value(), editor->pid(), *editor, ctx.timeout());
  }
  // Covers two cases: the shim couldn't be started, and then start() has filled in `error`, or it
  // started but wasn't advertised in time or ended first.
  if (!ad) {
    if (editor) {
      // Stopping comes before reading the errors, so that the reader thread has taken in
      // everything the shim wrote to standard error.
      editor->stop(kStopLimit);
      error = firstLine(editor->errors());
    }
    report.add({"control folder", Outcome::Fail,
                folder.value() + ": the shim did not start there" +
                    (error.empty() ? std::string() : ": " + error),
                "use a folder of your own (mode 0700, not a symbolic link) whose parents only "
                "you or root can write, such as $XDG_RUNTIME_DIR/kestal-relay; set it with "
                "KESTAL_RELAY_CONTROL_DIR"});
    report.add(checkLiveShims(ctx, folder.value(), 0));
    report.add({"round trip", Outcome::Skip, "needs a shim that starts"});
    return report.finish();
  }
  report.add({"control folder", Outcome::Ok, folder.value() + ", accepted by the shim"});
  // The shim started above is live in this folder now, so its pid is passed to keep it out of the
  // user's list.
  report.add(checkLiveShims(ctx, folder.value(), editor->pid()));
  report.add(roundTrip(ctx, *editor, *ad, ws.root()));
  // After a successful round trip the editor is already stopped and this just returns the saved
  // status; after a failed one it does the work.
  editor->stop(kStopLimit);
  return report.finish();
}

} // namespace

void addDoctorCommand(CLI::App &app, Context &ctx) {
  // The callback runs long after this function has returned, so the option's target is shared with
  // it and lives as long as the callback does. `ctx` is held by reference and must outlive the
  // parse.
  auto shim = std::make_shared<std::string>();
  CLI::App *doctor = app.add_subcommand(
      "doctor", "Check the set-up: the shim, the real tsgo, the control folder, the live shims, "
                "and a round trip through a shim of its own; say how to fix each failure");
  doctor->add_option("--shim", *shim,
                     "The shim to check (default: kestal-relay-shim beside kestal-relay-ctl, "
                     "else on PATH)");
  doctor->footer(
      "The real tsgo is found as the shim's wrapper finds it: $KESTAL_RELAY_REAL_TSGO, else\n"
      "$HOME/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/"
      "lib/tsgo,\nelse the first tsgo on PATH that is not the shim or kestal-relay-tsgo.");
  doctor->callback([&ctx, shim] { ctx.status = runDoctor(ctx, *shim); });
}

} // namespace kestal::relay_ctl
