/*
 * Runs the subcommands of the tool, each as a function that returns the process's exit status.
 * Apart from the listing, which visits every live shim, they go through connect(), which finds the
 * control folder, scans it, selects one shim and opens a session. Results go to stdout, as JSON
 * lines or as text depending on the global options, and errors go to stderr through failWith. The
 * session bridge is the long-running case: it multiplexes stdin, the shim and the interrupt signal
 * in one poll loop and always speaks JSON lines.
 */
#include "relay_ctl/main/commands.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace kestal::relay_ctl {

namespace rc = relay_client;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kProgram = "kestal-relay-ctl";
// The shim answers waitInitialized within 10 seconds; each call is one slice of a longer wait.
constexpr std::string_view kWaitTimedOut = "timed out awaiting the editor initialize witness";

// No indentation, and line breaks inside strings are escaped, so a value always fits on one line.
// Invalid UTF-8 is replaced; the default handler would throw on it.
std::string compact(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The newline goes out in the same write as the value, and the flush makes the line reach a reader
// on a pipe at once rather than when the buffer fills.
void printLine(const Json &value) {
  std::string text = compact(value);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printPretty(const Json &value) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const rc::Error &e) { return failWith(kFailure, e.message()); }

// Cuts fractions of a millisecond: 1.5 becomes 1500 ms, while 0.0004 becomes 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

rc::SessionOptions sessionOptions(const Global &g) {
  rc::SessionOptions o;
  o.clientName = std::string(kProgram);
  o.timeout = millis(g.timeoutSeconds);
  o.canceller = g.canceller;
  return o;
}

// The selected live shim and a session with it.
rc::Result<rc::Session> connect(const Global &g) {
  // Each step needs the value of the one before, and the first error is handed back unchanged for
  // the caller to print.
  rc::Result<std::string> folder = rc::controlFolder(g.controlDir);
  if (!folder) {
    return std::move(folder).error();
  }
  rc::Result<std::vector<rc::Found>> found = rc::scan(folder.value());
  if (!found) {
    return std::move(found).error();
  }
  rc::SelectOptions so;
  // Selection and the session each get the full timeout; it is not one budget shared between them.
  so.timeout = millis(g.timeoutSeconds);
  so.canceller = g.canceller;
  rc::Result<rc::Advertisement> ad = rc::select(rc::liveShims(found.value()), g.selector, so);
  if (!ad) {
    return std::move(ad).error();
  }
  return rc::Session::open(ad.value(), sessionOptions(g));
}

// Absent optional values become null instead of being left out, so a reader can count on the same
// keys every time. The roots start as an array so that having none prints [] and not null.
Json witnessJson(const rc::InitializeWitness &w) {
  Json roots = Json::array();
  for (const std::string &r : w.roots()) {
    roots.push_back(r);
  }
  return {{"observedInitializeId", w.observedInitializeId},
          {"rootUri", w.rootUri ? Json(*w.rootUri) : Json()},
          {"serverInfoVersion", w.serverInfoVersion ? Json(*w.serverInfoVersion) : Json()},
          {"workspaceFolders", w.workspaceFolders},
          {"workspaceRoots", roots}};
}

// The name is tried as given first, so that full names and names outside "textDocument/" can
// match; "hover" then gets a second try as "textDocument/hover".
std::optional<rc::FeatureMethod> featureFromArgument(const std::string &name) {
  if (auto m = rc::featureMethodFromName(name)) {
    return m;
  }
  return rc::featureMethodFromName("textDocument/" + name);
}

// "-" reads stdin to its end, so the call blocks until the writer closes it.
rc::Result<std::string> readText(const std::string &file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return rc::Error(rc::Errc::InvalidArgument,
                     "cannot read " + file + ": " + std::strerror(errno));
  }
  // Copying an empty file sets the fail bit on `text`, but str() still gives the empty string, so
  // an empty file is not an error.
  text << in.rdbuf();
  return text.str();
}

} // namespace

// Line breaks in the message become blanks, which keeps each error to one line of stderr. The
// status is returned as it came in, so callers can end with `return failWith(...)`.
int failWith(int status, const std::string &message) {
  std::string line = std::string(kProgram) + ": ";
  for (const char c : message) {
    line += c == '\n' ? ' ' : c;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

// Prunes first when asked, then scans, so the listing reflects the folder after the pruning. A
// failed prune or scan ends the command; trouble with a single shim does not.
int runList(const Global &g, bool prune) {
  rc::Result<std::string> folder = rc::controlFolder(g.controlDir);
  if (!folder) {
    return fail(folder.error());
  }
  if (prune) {
    rc::Result<std::vector<rc::Pruned>> pruned = rc::prune(folder.value());
    if (!pruned) {
      return fail(pruned.error());
    }
    for (const rc::Pruned &p : pruned.value()) {
      std::string line = (p.removed ? "pruned " : "not pruned ") + p.path +
                         (p.reason.empty() ? "" : " (" + p.reason + ")") + "\n";
      // With JSON output these lines move to stderr, leaving stdout with nothing but the array.
      std::fputs(line.c_str(), g.json ? stderr : stdout);
    }
  }
  rc::Result<std::vector<rc::Found>> found = rc::scan(folder.value());
  if (!found) {
    return fail(found.error());
  }
  Json rows = Json::array();
  for (const rc::Advertisement &ad : rc::liveShims(found.value())) {
    Json roots = Json::array();
    Json version;
    // A shim that cannot be reached or does not answer still gets its row: the roots stay empty
    // and the version null, while the other columns come from the advertisement.
    if (rc::Result<rc::Session> s = rc::Session::open(ad, sessionOptions(g))) {
      rc::Result<rc::Status> st = s->status();
      // The witness is asked for only once the shim reports itself initialized. Otherwise the
      // listing could sit through the shim's wait for every editor that has not started up yet.
      if (st && st->initialized) {
        if (rc::Result<rc::InitializeWitness> w = s->waitInitialized()) {
          for (const std::string &r : w->roots()) {
            roots.push_back(r);
          }
          version = w->serverInfoVersion ? Json(*w->serverInfoVersion) : Json();
        }
      }
    }
    rows.push_back({{"pid", ad.pid},
                    {"sessionKey", ad.sessionKey},
                    {"workspaceRoots", roots},
                    {"tsgoVersion", version},
                    {"advertisement", ad.path},
                    {"endpoint", ad.endpoint},
                    {"startTime", rc::startTime(ad.editorSessionGeneration)},
                    {"editorSessionGeneration", ad.editorSessionGeneration},
                    {"realTsgo", ad.realTsgo},
                    {"wirePin", ad.wirePin}});
  }
  if (g.json) {
    printLine(rows);
    return kOk;
  }
  std::string out = "PID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n";
  // The text table is made from the same rows as the JSON. Several roots are joined by commas, and
  // "-" fills an empty roots or version column so that the tab-separated columns keep their
  // places.
  for (const Json &r : rows) {
    std::string roots;
    for (const Json &root : r["workspaceRoots"]) {
      roots += (roots.empty() ? "" : ",") + root.get<std::string>();
    }
    out += std::to_string(r["pid"].get<long long>()) + "\t" + r["sessionKey"].get<std::string>() +
           "\t" + r["startTime"].get<std::string>() + "\t" +
           (r["tsgoVersion"].is_string() ? r["tsgoVersion"].get<std::string>() : "-") + "\t" +
           (roots.empty() ? "-" : roots) + "\t" + r["advertisement"].get<std::string>() + "\t" +
           r["endpoint"].get<std::string>() + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return kOk;
}

int runStatus(const Global &g) {
  rc::Result<rc::Session> s = connect(g);
  if (!s) {
    return fail(s.error());
  }
  rc::Result<rc::Status> st = s->status();
  if (!st) {
    return fail(st.error());
  }
  // The advertisement supplies what the shim published about itself, hello() what it said when the
  // session opened, and the status call its present state; the output joins all three.
  const rc::Advertisement &ad = s->advertisement();
  const Json out = {{"pid", ad.pid},
                    {"sessionKey", ad.sessionKey},
                    {"advertisement", ad.path},
                    {"sessionId", s->hello().sessionId},
                    {"wirePin", s->hello().wirePin},
                    {"editorSessionGeneration", s->hello().editorSessionGeneration},
                    {"initialized", st->initialized},
                    {"openCarriers", st->openCarriers},
                    {"apiSessionActive", st->apiSessionActive},
                    {"protocol", st->protocol}};
  if (g.json) {
    printLine(out);
    return kOk;
  }
  std::string text;
  for (const auto &[key, value] : out.items()) {
    // Strings are printed bare and everything else as JSON, giving lines such as "initialized:
    // true".
    text += key + ": " + (value.is_string() ? value.get<std::string>() : compact(value)) + "\n";
  }
  std::fputs(text.c_str(), stdout);
  return kOk;
}

int runWaitInitialized(const Global &g, double waitSeconds) {
  rc::Result<rc::Session> s = connect(g);
  if (!s) {
    return fail(s.error());
  }
  // A steady clock, so setting the system time does not stretch or cut the wait. It starts after
  // the connection is made, so connecting does not use up the wait.
  const auto deadline = std::chrono::steady_clock::now() + millis(waitSeconds);
  for (;;) {
    // The shim bounds each wait at 10 seconds; our own bound is the rest of the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A wait of 0 ends here before the shim is asked even once.
    if (left.count() <= 0) {
      return failWith(kFailure, "the editor's initialize was not seen within " +
                                    std::to_string(waitSeconds) + " s");
    }
    // Without a fresh limit each round, the last slice could run past the deadline. In a wait of
    // 25 s the shim may answer "timed out" after 10 and 20 s; the third call then gets only about
    // 5 s.
    s->setTimeout(left);
    rc::Result<rc::InitializeWitness> w = s->waitInitialized();
    if (w) {
      const Json out = witnessJson(w.value());
      if (g.json) {
        printLine(out);
      } else {
        std::string roots;
        for (const Json &r : out["workspaceRoots"]) {
          roots += " " + r.get<std::string>();
        }
        std::printf("initialized: workspace%s, tsgo %s\n", roots.empty() ? " -" : roots.c_str(),
                    w->serverInfoVersion.value_or("-").c_str());
      }
      return kOk;
    }
    // Only the message tells this case from other failed operations, so kWaitTimedOut must match
    // the shim's wording exactly. If it did not, the first slice to run out would end the command
    // with an error.
    const bool shimTimedOut =
        w.error().code() == rc::Errc::OperationFailed && w.error().message() == kWaitTimedOut;
    if (!shimTimedOut) {
      // Our own limit ran out during the call, which means the same to the user as reaching the
      // deadline above.
      if (w.error().code() == rc::Errc::Timeout) {
        return failWith(kFailure, "the editor's initialize was not seen within " +
                                      std::to_string(waitSeconds) + " s");
      }
      return fail(w.error());
    }
  }
}

// Bad arguments are turned away with kUsage before the input is read or a shim contacted; whatever
// goes wrong after that gives kFailure.
int runAsk(const Global &g, const AskOptions &ask) {
  const std::optional<rc::FeatureMethod> method = featureFromArgument(ask.method);
  if (!method) {
    return failWith(kUsage, "unknown feature method " + ask.method + " (see --help)");
  }
  Json params = Json::object();
  if (!ask.params.empty()) {
    params = Json::parse(ask.params, nullptr, false);
    if (!params.is_object()) {
      return failWith(kUsage, "--params must be a JSON object");
    }
  }
  // Applied after --params is parsed, so --line and --character replace a "position" given there.
  // Both must be set together, as `character` is read whenever `line` is.
  if (ask.line) {
    if (*ask.line < 0 || *ask.character < 0) {
      return failWith(kUsage, "--line and --character are 0-based and not negative");
    }
    params["position"] = {{"character", *ask.character}, {"line", *ask.line}};
  }
  // Without --as the file stands for itself. Stdin has no path to stand for, hence the check
  // below.
  const std::string as = ask.as.empty() ? ask.file : ask.as;
  if (ask.uri.empty() && as == "-") {
    return failWith(kUsage, "with --file - give --as (the workspace file it stands for) or --uri");
  }
  rc::Result<std::string> text = readText(ask.file);
  if (!text) {
    return fail(text.error());
  }
  rc::Result<rc::Session> s = connect(g);
  if (!s) {
    return fail(s.error());
  }
  rc::CarrierSpec spec;
  spec.text = std::move(text).value();
  spec.languageId = ask.languageId;
  // An explicit URI wins over --as; only one of the two is put in the spec.
  if (ask.uri.empty()) {
    spec.standsFor = as;
  } else {
    spec.uri = ask.uri;
  }
  rc::Result<rc::Carrier> carrier = s->openCarrier(spec);
  if (!carrier) {
    return fail(carrier.error());
  }
  rc::Result<Json> answer = carrier->request(*method, params);
  if (!answer) {
    return fail(answer.error());
  }
  // Closed before anything is printed, so a failed close leaves stdout empty instead of giving an
  // answer together with a failure status.
  if (rc::Result<void> closed = carrier->close(); !closed) {
    return fail(closed.error());
  }
  if (g.json) {
    printLine(answer.value());
  } else {
    printPretty(answer.value());
  }
  return kOk;
}

namespace {

// Carries no "id", unlike the answers from bridgeLine, so a reader of the mixed stream can tell
// the two apart.
Json notificationLine(const rc::Notification &n) {
  return {{"method", n.method}, {"params", n.params}};
}

// One input line of the bridge: an answer line, or a parse complaint.
Json bridgeLine(rc::Session &s, const std::string &line, long long lineNumber, bool &detached) {
  const Json in = Json::parse(line, nullptr, false);
  Json id = lineNumber;
  if (in.is_object() && in.contains("id")) {
    id = in["id"];
  }
  if (!in.is_object()) {
    // The codes here and below are those JSON-RPC assigns to a parse error and an invalid request.
    return {{"error", {{"code", -32700}, {"message", "not a JSON object"}}}, {"id", id}};
  }
  if (!in.contains("method") || !in["method"].is_string()) {
    return {{"error", {{"code", -32600}, {"message", "no \"method\" string"}}}, {"id", id}};
  }
  const std::string method = in["method"].get<std::string>();
  rc::Result<Json> r = s.call(method, in.contains("params") ? in["params"] : Json());
  // Only a detach that succeeded ends the bridge; after a refused one the loop goes on reading.
  if (method == "kestal/detach" && r) {
    detached = true;
  }
  if (r) {
    return {{"id", id}, {"method", method}, {"result", r.value()}};
  }
  Json error = {{"message", r.error().message()}, {"kind", rc::errcName(r.error().code())}};
  // Null marks an error raised on the client side, where there is no server code to pass on.
  error["code"] = r.error().fromShim() ? Json(r.error().serverCode()) : Json();
  return {{"error", error}, {"id", id}, {"method", method}};
}

} // namespace

// Answers requests one at a time, in input order, and prints notifications between them. Ends with
// kOk at the end of input or after a detach, and with kFailure on an interrupt or a lost
// connection.
int runSession(const Global &g) {
  rc::Result<rc::Session> opened = connect(g);
  if (!opened) {
    return fail(opened.error());
  }
  rc::Session &s = opened.value();
  s.onNotification([](const rc::Notification &n) { printLine(notificationLine(n)); });
  const rc::HelloResult &h = s.hello();
  printLine({{"method", "kestal/hello"},
             {"result",
              {{"capabilities", h.capabilities},
               {"editorSessionGeneration", h.editorSessionGeneration},
               {"protocol", h.protocol},
               {"sessionId", h.sessionId},
               {"wirePin", h.wirePin}}},
             {"shim",
              {{"advertisement", s.advertisement().path},
               {"pid", s.advertisement().pid},
               {"sessionKey", s.advertisement().sessionKey}}}});
  std::string pending;
  long long lineNumber = 0;
  bool inputOpen = true;
  bool detached = false;
  while (inputOpen && !detached) {
    // Sleeps without a time limit until input, the shim or an interrupt needs attention. The
    // canceller is dereferenced, so it must be set for this command.
    pollfd fds[3] = {
        {STDIN_FILENO, POLLIN, 0}, {s.pollFd(), POLLIN, 0}, {g.canceller->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failWith(kFailure, std::string("poll: ") + std::strerror(errno));
    }
    // Looked at first, so an interrupt wins over input and notifications that are ready in the
    // same round.
    if (fds[2].revents != 0) {
      return failWith(kFailure, "interrupted");
    }
    // Tests for any event, not just POLLIN, because poll also reports a hangup or an error here
    // and those must reach the session as well.
    if (fds[1].revents != 0) {
      rc::Result<std::optional<rc::Notification>> n =
          s.nextNotification(std::chrono::milliseconds(0));
      if (!n) {
        return fail(n.error());
      }
      if (n.value()) {
        printLine(notificationLine(*n.value()));
      }
    }
    // Only the shim had something; reading stdin now would block the loop.
    if (fds[0].revents == 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // End of input and a read error are treated alike. The round still runs to its end, so that
    // what is left in `pending` gets handled.
    if (got <= 0) {
      inputOpen = false;
    } else {
      pending.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    // One read may hold several lines or part of one. With "a\nb\nc" two lines are answered and
    // "c" stays in `pending` until the rest of it arrives.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      ++lineNumber;
      // Blank lines get no answer but have been counted, so a line number used as id matches the
      // input.
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        continue;
      }
      printLine(bridgeLine(s, line, lineNumber, detached));
      if (detached) {
        break;
      }
    }
    pending.erase(0, start);
    // The last line may come without a newline; once the input has ended it is taken as complete.
    if (!inputOpen && !detached && pending.find_first_not_of(" \t\r") != std::string::npos) {
      printLine(bridgeLine(s, pending, ++lineNumber, detached));
    }
    // A connection closed after a successful detach is not a failure, so that case falls through
    // to kOk.
    if (s.closed() && !detached) {
      return failWith(kFailure, "the shim closed the connection");
    }
  }
  return kOk;
}

int runApiSession(const Global &g) {
  rc::Result<rc::Session> s = connect(g);
  if (!s) {
    return fail(s.error());
  }
  rc::Result<rc::ApiSession> api = s->initializeApiSession();
  if (!api) {
    return fail(api.error());
  }
  if (g.json) {
    // JSON output adds the handle kind and the wire pin; plain output is the bare socket path,
    // ready for a shell to capture.
    printLine({{"handleKind", api->handleKind},
               {"socketPath", api->socketPath},
               {"wirePin", api->wirePin}});
  } else {
    std::printf("%s\n", api->socketPath.c_str());
  }
  return kOk;
}

// Waits for one fatal notification, prints it and returns kOk: seeing it is what the command is
// for. Losing the shim without one is the failure.
int runWatch(const Global &g) {
  rc::Result<rc::Session> s = connect(g);
  if (!s) {
    return fail(s.error());
  }
  // Say which shim is watched, and that the watch has begun.
  const rc::Advertisement &ad = s->advertisement();
  if (g.json) {
    printLine({{"pid", ad.pid}, {"sessionKey", ad.sessionKey}, {"watching", true}});
  } else {
    const std::string line = "watching pid " + std::to_string(ad.pid) + ", session " +
                             compact(Json(ad.sessionKey)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  for (;;) {
    // The minute is only the length of one wait. When it passes with nothing received the loop
    // starts another, so the watch itself has no time limit.
    rc::Result<std::optional<rc::Notification>> n =
        s->nextNotification(std::chrono::milliseconds(60000));
    if (!n) {
      if (n.error().code() == rc::Errc::Disconnected) {
        return failWith(kFailure, "the shim closed the connection without kestal/fatal");
      }
      return fail(n.error());
    }
    if (!n.value() || !n.value()->isFatal()) {
      continue;
    }
    const rc::Notification &fatal = *n.value();
    if (g.json) {
      printLine(notificationLine(fatal));
    } else {
      const Json &p = fatal.params;
      // A "-" stands in for a detail or reason that is missing or not a string. The temporary
      // strings behind c_str() live until the printf call is done, which is why the lookups stay
      // inside its arguments.
      std::printf(
          "kestal/fatal: %s (%s)\n",
          p.contains("detail") && p["detail"].is_string() ? p["detail"].get<std::string>().c_str()
                                                          : "-",
          p.contains("reason") && p["reason"].is_string() ? p["reason"].get<std::string>().c_str()
                                                          : "-");
      std::fflush(stdout);
    }
    return kOk;
  }
}

} // namespace kestal::relay_ctl
