// Where a companion may put its carriers, measured against the real tsgo. An editor session
// (completion with auto-imports, resolve, code actions, references, rename, definition, hover,
// workspace symbols, pulled diagnostics, and a loose file outside the project) runs before,
// during and after a companion's carriers; every frame the editor receives is searched for the
// carriers' paths, file names, folder, module specifiers, exported names, the shim's ids and
// non-file URIs. What each placement lets through is read from the table in
// docs/carrier-placement.md, so the document says what the test sees.
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

// The build must define KESTAL_REAL_TSGO_PATH and KESTAL_PLACEMENT_DOC as string literals. The
// binary is checked with access() before use, and a document that can't be read shows up as a
// missing row in the placement test.
constexpr const char *kRealTsgo = KESTAL_REAL_TSGO_PATH;
constexpr const char *kPlacementDoc = KESTAL_PLACEMENT_DOC;
constexpr const char *kNeovim = "/usr/bin/nvim";

constexpr std::string_view kFolder = ".kestal-carriers";
constexpr std::string_view kMain = "import { libValue } from \"./lib\";\n"
                                   "export const mainValue = libValue + 1;\n"
                                   "const usesWidget = carrierOnlyWidget;\n"
                                   "carrierOnlyW\n";
constexpr std::string_view kLib = "export const libValue = 1;\n"
                                  "export function libHelper(n: number) { return n * 2; }\n";
constexpr std::string_view kLoose = "export const looseValue = 3;\ncarrierOnlyW\n";
// The editor's own text names the carrier's export (so that a quick fix could offer it); tsgo's
// diagnostics about that text repeat the name and are the user's, not a trace.
const std::vector<std::string> kUserPhrases = {"Cannot find name 'carrierOnlyWidget'",
                                               "Cannot find name 'carrierOnlyW'"};
// These must match the names that carrierText exports. They are searched as substrings, and the
// bare `carrierOnlyW` typed in the editor's files is too short to match either of them.
const std::vector<std::string> kExports = {"carrierOnlyWidget", "carrierOnlyHelper"};

// Builds the JSON body without a Content-Length header. The Neovim test, which talks to a bare
// socket, wraps it in frame() itself.
std::string request(int id, std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

std::string notification(std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// An error reply or text that is no JSON object comes back as an object holding the raw reply. A
// comparison with {"ok": true} then fails and prints what was received.
Json resultOf(const std::string &reply) {
  const Json m = parseJson(reply);
  return m.is_object() && m.contains("result") ? m["result"] : Json{{"unexpected reply", reply}};
}

// The text is built to produce telling diagnostics. The untyped `x` gives 7006 under strict and
// 6133 because it is unused, while an import that doesn't resolve gives 2307. The specifier has to
// suit the carrier's place: `./src/lib` at the top of a session's folder, `./lib` in its src
// subfolder, where rootDirs overlays the folder on the workspace.
std::string carrierText(std::string_view libSpecifier) {
  return "import { libHelper } from \"" + std::string(libSpecifier) +
         "\";\n"
         "import { fakeThing } from \"fakepkg\";\n"
         "export const carrierOnlyWidget = libHelper(fakeThing);\n"
         "export function carrierOnlyHelper(x) { return carrierOnlyWidget; }\n";
}

// A carrier: its URI is the workspace's URI followed by `path`, or `path` itself when that
// already has a scheme; "{ws}" and "{away}" in `path` and `text` stand for the workspace and a
// folder outside it that does not exist, "{session}" for the sessionId of the companion that
// opens it (the first, or the second).
struct CarrierSpec {
  std::string path;
  std::string languageId;
  std::string text;
  // Index into the fixture's sessionIds and the test's companions, both filled in joining order.
  // The test joins companions until this index exists.
  int companion = 0;
};

// One row of the test matrix. Its id must also be a row in the document, and it becomes the test's
// name with hyphens turned into underscores.
struct Placement {
  std::string_view id;
  bool workspaceInclude;   // the workspace tsconfig says "include": ["src"]
  bool folderConfigOnDisk; // .kestal-carriers/tsconfig.json is written to disk
  // Order matters: carriers are opened from first to last and closed in reverse, so a tsconfig
  // listed first is open for as long as the files it governs. The last carrier of each companion
  // is the one asked for diagnostics, so it must be a script made by carrierText, not a config.
  std::vector<CarrierSpec> carriers;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the id in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const Placement &p, std::ostream *os) { *os << p.id; }

// The tsconfig carrier of a session's folder, two levels below the workspace, as the client
// libraries write it.
const std::string kSessionFolderConfig =
    R"({"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]})";
// The same, written to disk one level below the workspace.
const std::string kOnDiskConfig =
    R"({"extends": "../tsconfig.json", "compilerOptions": {"rootDirs": ["..", "."]}, "include": ["**/*"]})";

// This is built during static initialization and copies the config strings above, so it must stay
// below them in the file. In the session folders, `./lib` from src/feature.ts reaches the
// workspace's src/lib.ts because the rootDirs `../..` and `.` are treated as one merged folder.
const std::vector<Placement> kPlacements = {
    {"recommended",
     true,
     false,
     {{".kestal-carriers/{session}/tsconfig.json", "json", kSessionFolderConfig},
      {".kestal-carriers/{session}/__carrier_1.ts", "typescript", carrierText("./src/lib")},
      {".kestal-carriers/{session}/src/feature.ts", "typescript", carrierText("./lib")}}},
    // Two companions at once, each drafting the same workspace file in its own folder.
    {"recommended-two-companions",
     true,
     false,
     {{".kestal-carriers/{session}/tsconfig.json", "json", kSessionFolderConfig, 0},
      {".kestal-carriers/{session}/tsconfig.json", "json", kSessionFolderConfig, 1},
      {".kestal-carriers/{session}/src/feature.ts", "typescript", carrierText("./lib"), 0},
      {".kestal-carriers/{session}/__carrier_1.ts", "typescript", carrierText("./src/lib"), 1},
      {".kestal-carriers/{session}/src/feature.ts", "typescript", carrierText("./lib"), 1}}},
    {"beside-editor-files",
     true,
     false,
     {{"src/__carrier_1.ts", "typescript", carrierText("./lib")}}},
    {"root-without-include",
     false,
     false,
     {{"__carrier_1.ts", "typescript", carrierText("./src/lib")}}},
    {"outside-every-project",
     true,
     false,
     {{"file://{away}/__carrier_1.ts", "typescript", carrierText("{ws}/src/lib")}}},
    {"untitled",
     true,
     false,
     {{"untitled:__carrier_1", "typescript", carrierText("{ws}/src/lib")}}},
    {"folder-config-on-disk",
     true,
     true,
     {{".kestal-carriers/__carrier_1.ts", "typescript", carrierText("../src/lib")}}},
};

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position and
// the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A row of the table in docs/carrier-placement.md: "| `id` | ... | yes | traces |", the traces
// being "none" or a comma-separated list of "where@phase".
struct Documented {
  // True when the carrier's diagnostics must show that both the strict option and the imports took
  // effect.
  bool seesWorkspace = false;
  std::set<std::string> traces;
};

// A document that can't be read gives an empty map, which the test reports as a missing row. If an
// id occurs in two rows, their traces are merged and the later yes or no wins.
std::map<std::string, Documented> documentedPlacements() {
  std::map<std::string, Documented> rows;
  const std::optional<std::string> doc = readFile(kPlacementDoc);
  if (!doc) {
    return rows;
  }
  std::istringstream lines(*doc);
  // The whole line has to match, so the table's heading, its rule and ordinary prose are skipped.
  // The middle `.*` swallows however many columns lie between the id and the yes/no cell. As an
  // example, "| `untitled` | text | yes | none |" gives the id untitled, a yes and an empty set of
  // traces.
  const std::regex row(R"(^\| `([a-z-]+)` \|.*\| (yes|no) \| ([^|]+) \|\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) {
      continue;
    }
    Documented &documented = rows[m[1]];
    documented.seesWorkspace = m[2] == "yes";
    std::set<std::string> &traces = documented.traces;
    std::istringstream cells(m[3].str());
    for (std::string trace; std::getline(cells, trace, ',');) {
      // Trims blanks and backquotes from both ends. For a piece made of nothing else, the first
      // erase gets npos and clears the string; the second then computes npos + 1, which is 0, and
      // erases from the start of an empty string.
      trace.erase(0, trace.find_first_not_of(" `"));
      trace.erase(trace.find_last_not_of(" `") + 1);
      if (!trace.empty() && trace != "none") {
        traces.insert(trace);
      }
    }
  }
  return rows;
}

// Strings in a JSON value that are URIs of another scheme than file (URLs of the web aside).
bool hasNonFileUri(const Json &value) {
  // The character after the colon must not be white space, so a message such as "Error: text"
  // doesn't count as a URI while "untitled:__carrier_1" does.
  static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:[^\s])");
  if (value.is_string()) {
    const std::string &s = value.get_ref<const std::string &>();
    // The last condition leaves out Windows drive paths: in "C:/x" the colon is the second
    // character, which the pattern alone would take for a one-letter scheme.
    return std::regex_search(s, scheme) && !s.starts_with("file:") && !s.starts_with("http") &&
           !(s.size() > 2 && s[1] == ':');
  }
  if (value.is_array() || value.is_object()) {
    // items() also walks arrays, with the index as the name. Object keys are not tested here;
    // tracesIn searches the whole body text, keys included, for the needles.
    for (const auto &[name, member] : value.items()) {
      if (hasNonFileUri(member)) {
        return true;
      }
    }
  }
  return false;
}

// GoogleTest builds a new fixture for each placement, so the transcript, the request ids and the
// session ids start afresh. The helpers depend on order: writeWorkspace, then startEditor, then
// rounds of questions, and joinCompanion before a uriOf that needs a session id.
class CarrierPlacement : public ::testing::TestWithParam<Placement> {
protected:
  void SetUp() override {
    if (::access(kRealTsgo, X_OK) != 0) {
      // On CI a missing binary is a failure, so the suite can't pass by skipping everything;
      // elsewhere it is a skip. Either way GoogleTest doesn't run the test body.
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the real tsgo is missing at " << kRealTsgo << " (scripts/setup installs it)";
      }
      GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo << "; run scripts/setup";
    }
  }

  // The workspace: a project over src/, a loose file outside it and one package.
  void writeWorkspace(const Placement &p) {
    Json config = {{"compilerOptions",
                    {{"strict", true},
                     {"target", "es2022"},
                     {"module", "esnext"},
                     {"moduleResolution", "bundler"},
                     {"paths", {{"@src/*", {"./src/*"}}}}}}};
    if (p.workspaceInclude) {
      // A braced list with one string becomes the JSON array ["src"], which is the form tsconfig
      // wants. Without this key the project takes in the whole workspace folder by default,
      // including a carrier at its root.
      config["include"] = {"src"};
    }
    // mkdir creates one level at a time, so parents come before children, and the empty entry
    // creates the workspace folder itself.
    for (const char *dir : {"", "/src", "/loose", "/node_modules", "/node_modules/fakepkg"}) {
      ASSERT_EQ(::mkdir((ws + dir).c_str(), 0700), 0) << dir;
    }
    ASSERT_TRUE(writeFile(ws + "/tsconfig.json", compact(config)));
    ASSERT_TRUE(writeFile(ws + "/src/main.ts", kMain));
    ASSERT_TRUE(writeFile(ws + "/src/lib.ts", kLib));
    ASSERT_TRUE(writeFile(ws + "/loose/loose.ts", kLoose));
    ASSERT_TRUE(writeFile(ws + "/node_modules/fakepkg/package.json",
                          R"({"name":"fakepkg","version":"1.0.0","types":"index.d.ts"})"));
    ASSERT_TRUE(writeFile(ws + "/node_modules/fakepkg/index.d.ts",
                          "export declare const fakeThing: number;\n"));
    // In the other placements the carrier folder is never written to disk by this fixture and
    // appears just in URIs.
    if (p.folderConfigOnDisk) {
      ASSERT_EQ(::mkdir((ws + "/" + std::string(kFolder)).c_str(), 0700), 0);
      ASSERT_TRUE(writeFile(ws + "/" + std::string(kFolder) + "/tsconfig.json", kOnDiskConfig));
    }
  }

  // Gives "src/__carrier_1.ts" the workspace's root URI as a prefix and returns
  // "untitled:__carrier_1" as it is. Call it after the carrier's companion has joined; before
  // that, {session} stays in the result.
  std::string uriOf(const CarrierSpec &c) const {
    std::string path = replaceAll(c.path, "{away}", away);
    if (static_cast<std::size_t>(c.companion) < sessionIds.size()) {
      path = replaceAll(path, "{session}", sessionIds[c.companion]);
    }
    // Any colon counts as a sign of a scheme, so the expanded path of a workspace carrier must not
    // contain one, and that includes the session id.
    return path.find(':') != std::string::npos ? path : root + "/" + path;
  }

  // The label is stored under the id before sending, so tracesIn can later name the request that
  // an answer belongs to. A failed send or a timeout returns an object that says so, and an answer
  // without a result member returns null.
  Json ask(std::string_view method, const Json &params, std::string label = {}) {
    const int id = nextId++;
    answerLabels[id] = label.empty() ? std::string(method) : label;
    if (!s.editorSend(request(id, method, params))) {
      return Json{{"send failed", method}};
    }
    const std::optional<Json> answer = s.editorResponse(id, Deadline::in(kRequestPatience));
    return answer ? answer->value("result", Json()) : Json{{"no answer", method}};
  }

  Json at(const std::string &file, int line, int character) const {
    return Json{{"textDocument", {{"uri", root + "/" + file}}},
                {"position", {{"line", line}, {"character", character}}}};
  }

  // One round of the editor's questions; the answers are only searched, not judged, except
  // that each must be an answer.
  void editorRound() {
    const Json completion = ask("textDocument/completion", at("src/main.ts", 3, 12));
    // The first item is a fallback, and a later one whose label starts with carrierOnly replaces
    // it, the last such item winning. Resolve is thus asked about the item likeliest to lead to a
    // carrier. With no items at all, an empty object is sent.
    Json pick = Json::object();
    if (completion.is_object() && completion.contains("items")) {
      for (const Json &item : completion["items"]) {
        const std::string label = item.value("label", "");
        if (pick.empty() || label.starts_with("carrierOnly")) {
          pick = item;
        }
      }
    }
    ask("completionItem/resolve", pick);
    const Json diagnostics =
        ask("textDocument/diagnostic", {{"textDocument", {{"uri", root + "/src/main.ts"}}}});
    // Collects the diagnostics that start on the line using the undeclared `carrierOnlyWidget`.
    // The code action request passes them as context, the way an editor does, so that tsgo can
    // offer an import for the name.
    Json onLine2 = Json::array();
    if (diagnostics.is_object() && diagnostics.contains("items")) {
      for (const Json &d : diagnostics["items"]) {
        if (d.contains("range") && d["range"]["start"]["line"] == 2) {
          onLine2.push_back(d);
        }
      }
    }
    // The range covers exactly the name: "const usesWidget = " is 19 characters long and
    // `carrierOnlyWidget` has 17, which ends it at 36.
    ask("textDocument/codeAction",
        {{"textDocument", {{"uri", root + "/src/main.ts"}}},
         {"range",
          {{"start", {{"line", 2}, {"character", 19}}}, {"end", {{"line", 2}, {"character", 36}}}}},
         {"context", {{"diagnostics", onLine2}}}});
    Json references = at("src/lib.ts", 1, 17);
    references["context"] = {{"includeDeclaration", true}};
    ask("textDocument/references", references);
    Json rename = at("src/lib.ts", 1, 17);
    rename["newName"] = "libHelper2";
    ask("textDocument/rename", rename);
    ask("textDocument/definition", at("src/main.ts", 1, 26));
    const Json hover = ask("textDocument/hover", at("src/main.ts", 1, 26));
    // Proves that the session really answers. Without it, a tsgo that returned nothing would leave
    // no traces and look like a perfect placement.
    EXPECT_NE(compact(hover).find("libValue"), std::string::npos) << hover;
    ask("workspace/symbol", {{"query", "carrierOnly"}});
    // Its own label keeps the loose file's completion apart from the project's, so the document
    // can list a trace in one and not in the other.
    ask("textDocument/completion", at("loose/loose.ts", 1, 12), "loose:textDocument/completion");
  }

  void startEditor() {
    // Set before the start, because the capabilities below invite tsgo to send requests of its
    // own, for configuration and for progress.
    s.answerServerRequests(true);
    ASSERT_TRUE(s.start({kRealTsgo, {"--stdio"}, shimEnv().set("TMPDIR", tmp), ws}));
    // What is declared here shapes what tsgo sends. Naming additionalTextEdits under
    // resolveSupport lets it hold back a completion's import edit until resolve, and the presence
    // of `diagnostic`, even as an empty object, announces a client that pulls diagnostics.
    const Json caps = {
        {"workspace", {{"configuration", true}, {"workspaceFolders", true}}},
        {"window", {{"workDoneProgress", true}}},
        {"textDocument",
         {{"completion",
           {{"completionItem",
             {{"resolveSupport",
               {{"properties", {"documentation", "detail", "additionalTextEdits"}}}}}}}},
          {"codeAction",
           {{"codeActionLiteralSupport",
             {{"codeActionKind", {{"valueSet", {"quickfix", "refactor", "source"}}}}}}}},
          {"diagnostic", Json::object()}}}};
    // Id 0 is kept for this request, since nextId starts at 1. The protocol wants its answer
    // received before `initialized` and the didOpen notifications go out.
    ASSERT_TRUE(s.editorSend(request(0, "initialize",
                                     {{"processId", nullptr},
                                      {"rootUri", root},
                                      {"workspaceFolders", {{{"uri", root}, {"name", "ws"}}}},
                                      {"capabilities", caps}})));
    ASSERT_TRUE(s.editorResponse(0));
    ASSERT_TRUE(s.editorSend(notification("initialized", Json::object())));
    for (const auto &[file, text] : {std::pair{"src/main.ts", kMain}, std::pair{"src/lib.ts", kLib},
                                     std::pair{"loose/loose.ts", kLoose}}) {
      ASSERT_TRUE(s.editorSend(notification("textDocument/didOpen", {{"textDocument",
                                                                      {{"uri", root + "/" + file},
                                                                       {"languageId", "typescript"},
                                                                       {"version", 1},
                                                                       {"text", text}}}})));
    }
  }

  // A companion after its hello, whose sessionId names its carriers' folder.
  std::optional<Companion> joinCompanion() {
    // Each call opens another connection to the one shim. The hello takes request id 1 on that
    // connection, so the caller continues from 2. A failure is recorded here and returned as
    // nullopt. If the connection fails, hello is null, for which contains() is false, so the same
    // check catches it.
    const std::optional<Advertisement> ad = s.awaitAdvertisement();
    if (!ad) {
      ADD_FAILURE() << "no advertisement";
      return std::nullopt;
    }
    std::optional<Companion> c = Companion::connect(ad->endpoint);
    const Json hello = c ? resultOf(c->call(s, 1, "kestal/hello", helloParams(*ad))) : Json();
    if (!hello.contains("sessionId") || !hello["sessionId"].is_string()) {
      ADD_FAILURE() << "no companion: " << hello;
      return std::nullopt;
    }
    sessionIds.push_back(hello["sessionId"]);
    return c;
  }

  // Where a trace was seen: the answered request's label, or the method of tsgo's message.
  std::set<std::string> tracesIn(std::size_t from, std::size_t to, std::string_view phase,
                                 const std::vector<std::string> &needles) {
    // Examines the half-open range [from, to) of the transcript; a `to` of SIZE_MAX means up to
    // its end. Because the result is a set, repeated hits on one method in one phase count once.
    std::set<std::string> found;
    for (std::size_t i = from; i < to && i < s.transcript().size(); ++i) {
      std::string body = bodyOf(s.transcript()[i]);
      const Json m = parseJson(body);
      for (const std::string &phrase : kUserPhrases) {
        // The phrases include their closing quote, so removing them takes out tsgo's complaint
        // about the user's own text and nothing longer. The same name elsewhere in the body, such
        // as in a completion label, still counts.
        body = replaceAll(body, phrase, "");
      }
      bool hit = hasNonFileUri(m);
      for (const std::string &needle : needles) {
        hit = hit || body.find(needle) != std::string::npos;
      }
      if (!hit) {
        continue;
      }
      std::string where = "?";
      // The method is looked at first because a request from the server has both a method and an
      // id, and that id comes from the server's numbering, not from answerLabels. The initialize
      // answer has no label, so a trace in it would read "@before".
      if (m.contains("method")) {
        where = m["method"];
      } else if (m.contains("id") && m["id"].is_number_integer()) {
        where = answerLabels[m["id"].get<int>()];
      }
      found.insert(where + "@" + std::string(phase));
    }
    return found;
  }

  static constexpr std::chrono::milliseconds kRequestPatience{30000};
  RelaySession s;
  // Members are initialized in the order they are declared: these paths need the session's folder,
  // and root needs ws, so the order must stay.
  const std::string ws = s.dir().file("ws");
  const std::string tmp = s.dir().file("tmp");
  // A path that is not created on disk; it serves just to form URIs outside the workspace.
  const std::string away = s.dir().file("away");
  const std::string root = "file://" + ws;
  std::map<int, std::string> answerLabels;
  int nextId = 1;
  std::vector<std::string> sessionIds; // of each companion, in the order they joined
};

// Runs three rounds of the same questions: before the carriers exist, while they are open and
// after they are closed. Transcript sizes taken in between mark the phases, and the traces found
// in them are compared with the placement's row in the document.
TEST_P(CarrierPlacement, TheEditorSeesExactlyTheDocumentedTraces) {
  const Placement &p = GetParam();
  const std::map<std::string, Documented> documented = documentedPlacements();
  ASSERT_TRUE(documented.count(std::string(p.id)))
      << "no row for " << p.id << " in " << kPlacementDoc;
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  writeWorkspace(p);
  startEditor();

  editorRound();
  // A phase is a range of transcript indexes, so a message that arrives late is counted in the
  // phase in which it was received.
  const std::size_t beforeEnd = s.transcript().size();

  std::vector<Companion> companions;
  std::vector<int> ids;
  for (const CarrierSpec &carrier : p.carriers) {
    // Joins companions until the carrier's index is valid; a carrier with companion 1 makes sure
    // that 0 and 1 both exist. This loop finishes before the needles are built, because their URIs
    // contain the session ids.
    while (companions.size() <= static_cast<std::size_t>(carrier.companion)) {
      std::optional<Companion> c = joinCompanion();
      ASSERT_TRUE(c);
      companions.push_back(std::move(*c));
      ids.push_back(2);
    }
  }
  const auto call = [&](const CarrierSpec &carrier, std::string_view method, const Json &params) {
    return resultOf(
        companions[carrier.companion].call(s, ids[carrier.companion]++, method, compact(params)));
  };

  // What would give a carrier away: the shim's ids, the folder, each carrier's URI, path and
  // file name, and the names it exports.
  std::vector<std::string> needles = {"kestal:", std::string(kFolder), away};
  needles.insert(needles.end(), kExports.begin(), kExports.end());
  for (const CarrierSpec &c : p.carriers) {
    const std::string uri = uriOf(c);
    // Cutting at the last slash or colon yields "__carrier_1.ts" from a path and "__carrier_1"
    // from the untitled URI.
    const std::string name = uri.substr(uri.find_last_of("/:") + 1);
    needles.push_back(uri);
    if (uri.starts_with("file://")) {
      needles.push_back(uri.substr(7));
    }
    // tsconfig.json is also the name of the workspace's own file, so such names can't serve as
    // needles; those carriers are caught by their folder and URI. The extension is dropped so that
    // an import specifier like "./__carrier_1" matches too.
    if (name.starts_with("__carrier")) {
      needles.push_back(name.substr(0, name.find('.')));
    }
  }

  for (const CarrierSpec &carrier : p.carriers) {
    const std::string text = replaceAll(carrier.text, "{ws}", ws);
    EXPECT_EQ(call(carrier, "kestal/carrierDidOpenSynced",
                   {{"uri", uriOf(carrier)},
                    {"languageId", carrier.languageId},
                    {"version", 1},
                    {"text", text}}),
              (Json{{"ok", true}}))
        << uriOf(carrier);
  }
  // The carriers see the workspace: its options (strict: 7006 on the untyped parameter), its
  // files and its packages (no 2307 for "./lib", "./src/lib" or "fakepkg"). Asked of each
  // companion's last carrier.
  for (std::size_t companion = 0; companion < companions.size(); ++companion) {
    // Searching backwards finds the companion's last carrier. The table must give each companion
    // index up to the highest at least one carrier, as the result is dereferenced unchecked.
    const auto last = std::find_if(p.carriers.rbegin(), p.carriers.rend(), [&](const auto &c) {
      return static_cast<std::size_t>(c.companion) == companion;
    });
    SCOPED_TRACE(uriOf(*last));
    std::set<int> codes;
    const Json diagnostics = call(*last, "kestal/featureRequest",
                                  {{"method", "textDocument/diagnostic"},
                                   {"params", {{"textDocument", {{"uri", uriOf(*last)}}}}}});
    for (const Json &d : diagnostics["result"].value("items", Json::array())) {
      codes.insert(d.value("code", 0));
    }
    // A row that says "no" is met when either half fails: 7006 is absent or some import gives
    // 2307.
    EXPECT_EQ(codes.count(7006) == 1 && codes.count(2307) == 0,
              documented.at(std::string(p.id)).seesWorkspace)
        << diagnostics;
    if (p.id.starts_with("recommended")) {
      // Equality also rules out further errors. 6133 and 7006 both come from the parameter `x`,
      // which is unused and untyped.
      EXPECT_EQ(codes, (std::set<int>{6133, 7006})) << diagnostics;
    }
  }

  editorRound();
  const std::size_t duringEnd = s.transcript().size();
  for (auto it = p.carriers.rbegin(); it != p.carriers.rend(); ++it) {
    EXPECT_EQ(call(*it, "kestal/carrierDidClose", {{"uri", uriOf(*it)}}), (Json{{"ok", true}}))
        << uriOf(*it);
  }
  // The predicate is never true, so this simply keeps reading for the full time. Messages that
  // tsgo sends late, after the carriers are closed, thus reach the transcript and count as
  // "after".
  s.pumpUntil([] { return false; }, Deadline::in(std::chrono::milliseconds(1500)));
  editorRound();
  s.pumpUntil([] { return false; }, Deadline::in(std::chrono::milliseconds(500)));

  // The baseline has to be empty, or a needle that occurs in ordinary traffic would be blamed on
  // the carriers.
  EXPECT_EQ(tracesIn(0, beforeEnd, "before", needles), std::set<std::string>{})
      << "the fixture gives itself away before any carrier";
  std::set<std::string> seen = tracesIn(beforeEnd, duringEnd, "during", needles);
  const std::set<std::string> after = tracesIn(duringEnd, SIZE_MAX, "after", needles);
  seen.insert(after.begin(), after.end());
  // Equality works both ways: a new trace fails the test, and so does a documented one that no
  // longer appears, so the table can't go stale in either direction.
  EXPECT_EQ(seen, documented.at(std::string(p.id)).traces);

  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  s.takeRemainingEditorFrames();
}

INSTANTIATE_TEST_SUITE_P(Placements, CarrierPlacement, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement> &info) {
                           // GoogleTest allows just letters, digits and underscores in these
                           // names, so "folder-config-on-disk" becomes "folder_config_on_disk".
                           return replaceAll(std::string(info.param.id), "-", "_");
                         });

// Neovim's own LSP client plays the user: it starts the shim, asks for hover, completion and
// pulled diagnostics in three rounds, each after a file the test creates, and stops the server.
constexpr std::string_view kNeovimScript = R"lua(
local shim, ws, out, sync = os.getenv('NV_SHIM'), os.getenv('NV_WS'), os.getenv('NV_OUT'), os.getenv('NV_SYNC')
vim.lsp.set_log_level('debug')
local client = vim.lsp.start_client({ cmd = { shim, '--lsp', '--stdio' }, root_dir = ws,
  workspace_folders = { { uri = vim.uri_from_fname(ws), name = 'ws' } } })
vim.cmd('edit ' .. ws .. '/src/main.ts')
local buf = vim.api.nvim_get_current_buf()
vim.lsp.buf_attach_client(buf, client)
vim.wait(30000, function() local c = vim.lsp.get_client_by_id(client); return c and c.initialized end, 20)
local uri = vim.uri_from_bufnr(buf)
local function ask(method, params)
  local res = vim.lsp.buf_request_sync(buf, method, params, 30000)
  if not res or not res[client] then return { failed = 'no answer' } end
  return res[client].result or { failed = vim.inspect(res[client].err) }
end
for _, name in ipairs({ 'before', 'during', 'after' }) do
  vim.wait(120000, function() return vim.loop.fs_stat(sync .. '/' .. name) ~= nil end, 20)
  local r = {
    hover = ask('textDocument/hover', { textDocument = { uri = uri }, position = { line = 1, character = 26 } }),
    completion = ask('textDocument/completion', { textDocument = { uri = uri }, position = { line = 3, character = 12 } }),
    diagnostic = ask('textDocument/diagnostic', { textDocument = { uri = uri } }),
  }
  local f = io.open(out .. '/' .. name .. '.part', 'w'); f:write(vim.fn.json_encode(r)); f:close()
  os.rename(out .. '/' .. name .. '.part', out .. '/' .. name .. '.json')
end
vim.lsp.stop_client(client)
vim.wait(10000, function() return vim.lsp.get_client_by_id(client) == nil end, 20)
vim.cmd('qa!')
)lua";

// Accepts both forms the protocol allows, a bare array or a list object with items. The set
// ignores order and duplicates, and the script's `failed` object gives an empty set.
std::set<std::string> labelsOf(const Json &completion) {
  std::set<std::string> labels;
  const Json items = completion.is_array() ? completion : completion.value("items", Json::array());
  for (const Json &item : items) {
    labels.insert(item.value("label", "?"));
  }
  return labels;
}

// The test and the script take turns through files. The test creates sync/before, the script asks
// its questions and writes out/before.json, and the same follows for "during" and "after". The
// companion opens its carriers between the first two rounds and closes them before the third.
TEST(CarrierPlacementInNeovim, AnswersStayTheSameAndTheLogHoldsNoTrace) {
  if (::access(kRealTsgo, X_OK) != 0 || ::access(kNeovim, X_OK) != 0) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << "the real tsgo or Neovim is missing (scripts/setup installs them)";
    }
    GTEST_SKIP() << "the real tsgo or Neovim is missing; run scripts/setup";
  }
  TempDir dir;
  const std::string ws = dir.file("ws");
  for (const char *sub : {"", "/src", "/node_modules", "/node_modules/fakepkg"}) {
    ASSERT_EQ(::mkdir((ws + sub).c_str(), 0700), 0);
  }
  for (const char *sub : {"out", "sync", "cache", "home", "tmp", "c"}) {
    ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0700), 0);
  }
  ASSERT_TRUE(writeFile(ws + "/tsconfig.json",
                        R"({"compilerOptions":{"strict":true,"module":"esnext",)"
                        R"("moduleResolution":"bundler"},"include":["src"]})"));
  ASSERT_TRUE(writeFile(ws + "/src/main.ts", kMain));
  ASSERT_TRUE(writeFile(ws + "/src/lib.ts", kLib));
  ASSERT_TRUE(writeFile(ws + "/node_modules/fakepkg/package.json",
                        R"({"name":"fakepkg","version":"1.0.0","types":"index.d.ts"})"));
  ASSERT_TRUE(writeFile(ws + "/node_modules/fakepkg/index.d.ts",
                        "export declare const fakeThing: number;\n"));
  ASSERT_TRUE(writeFile(dir.file("editor.lua"), kNeovimScript));

  // The options keep the machine's own setup out: no user configuration, no shada file and no swap
  // files.
  Launch l{
      kNeovim,
      {"--headless", "-u", "NONE", "-i", "NONE", "-n", "-c", "luafile " + dir.file("editor.lua")}};
  // Neovim passes this environment on to the shim it starts, which is how the KESTAL variables
  // reach it. Cache and state homes share one folder, so the log lands in cache/nvim/lsp.log
  // whichever of the two Neovim uses.
  l.env = shimEnv()
              .set("HOME", dir.file("home"))
              .set("XDG_CACHE_HOME", dir.file("cache"))
              .set("XDG_STATE_HOME", dir.file("cache"))
              .set("TMPDIR", dir.file("tmp"))
              .set("KESTAL_RELAY_REAL_TSGO", kRealTsgo)
              .set("KESTAL_RELAY_CONTROL_DIR", dir.file("c"))
              .set("KESTAL_RELAY_SESSION_KEY", "nv")
              .set("NV_SHIM", kShim)
              .set("NV_WS", ws)
              .set("NV_OUT", dir.file("out"))
              .set("NV_SYNC", dir.file("sync"));
  l.cwd = ws;
  std::string error;
  std::optional<Process> nvim = Process::start(l, &error);
  ASSERT_TRUE(nvim) << error;
  // Creating the sync file releases the script's next round, so the names must be used in the
  // script's order. The script writes a .part file and renames it, so once the .json exists its
  // content is complete.
  const auto phase = [&](const std::string &name) {
    EXPECT_TRUE(writeFile(dir.file("sync") + "/" + name, ""));
    const std::string answers = dir.file("out") + "/" + name + ".json";
    EXPECT_TRUE(nvim->waitUntil([&] { return fileExists(answers); },
                                Deadline::in(std::chrono::milliseconds(90000))))
        << name << ": " << nvim->stderrText();
    const Json round = parseJson(readFile(answers).value_or(""));
    EXPECT_TRUE(round.is_object()) << name;
    return round.is_object() ? round : Json::object();
  };
  const Json before = phase("before");

  // The companion, beside Neovim's shim.
  std::optional<Advertisement> ad;
  ASSERT_TRUE(pollUntil(
      [&] {
        // The name of the advertisement isn't known beforehand, so the control folder is listed
        // until a .json file in it can be read.
        for (const std::string &name : listDir(dir.file("c"))) {
          if (name.ends_with(".json") && (ad = readAdvertisement(dir.file("c") + "/" + name))) {
            return true;
          }
        }
        return false;
      },
      Deadline::patient()));
  std::optional<SocketClient> companion = SocketClient::connect(ad->endpoint);
  ASSERT_TRUE(companion);
  int id = 0;
  const auto call = [&](std::string_view method, const Json &params) {
    companion->send(frame(request(++id, method, params)));
    // The next frame is taken as the answer without comparing ids, so calls on this connection
    // must go one at a time.
    return resultOf(
        bodyOf(companion->readFrame(Deadline::in(std::chrono::milliseconds(30000))).value_or("")));
  };
  const Json hello = call("kestal/hello", parseJson(helloParams(*ad)));
  ASSERT_EQ(hello.value("protocol", 0), 2);
  const std::string folder =
      "file://" + ws + "/" + std::string(kFolder) + "/" + hello.value("sessionId", "");
  const std::vector<std::pair<std::string, std::string>> carriers = {
      {folder + "/tsconfig.json", kSessionFolderConfig},
      {folder + "/__carrier_1.ts", carrierText("./src/lib")}};
  for (const auto &[uri, text] : carriers) {
    EXPECT_EQ(call("kestal/carrierDidOpenSynced",
                   {{"uri", uri},
                    {"languageId", uri.ends_with(".json") ? "json" : "typescript"},
                    {"version", 1},
                    {"text", text}}),
              (Json{{"ok", true}}));
  }
  Json hoverParams = {{"textDocument", {{"uri", carriers[1].first}}}};
  hoverParams["position"] = {{"line", 2}, {"character", 16}};
  const Json hover =
      call("kestal/featureRequest", {{"method", "textDocument/hover"}, {"params", hoverParams}});
  EXPECT_NE(compact(hover).find("const carrierOnlyWidget: number"), std::string::npos) << hover;
  const Json during = phase("during");
  for (const auto &[uri, text] : carriers) {
    EXPECT_EQ(call("kestal/carrierDidClose", {{"uri", uri}}), (Json{{"ok", true}}));
  }
  const Json after = phase("after");
  // After its third answer the script stops the client and quits, so Neovim has to end by itself
  // here with status 0.
  EXPECT_EQ(nvim->wait(Deadline::in(std::chrono::milliseconds(30000))), WaitStatus::exited(0))
      << nvim->stderrText();
  // The shim Neovim started has cleaned up behind itself.
  EXPECT_TRUE(pollUntil([&] { return listDir(dir.file("c")).empty(); }, Deadline::patient()));

  // The same answers before, during and after the carriers.
  EXPECT_NE(compact(before["hover"]).find("libValue"), std::string::npos) << before;
  // Together with the checks beside it, this shows that the first round gave real answers.
  // Otherwise three identical failures would pass the comparison below.
  EXPECT_TRUE(labelsOf(before["completion"]).count("libValue")) << before["completion"];
  EXPECT_EQ(before["diagnostic"].value("kind", ""), "full") << before["diagnostic"];
  for (const Json *round : {&during, &after}) {
    EXPECT_EQ((*round)["hover"], before["hover"]);
    EXPECT_EQ(labelsOf((*round)["completion"]), labelsOf(before["completion"]));
    EXPECT_EQ((*round)["diagnostic"], before["diagnostic"]);
  }

  // Neovim logged every message it received; none of them gives the carriers away.
  const std::optional<std::string> log = readFile(dir.file("cache") + "/nvim/lsp.log");
  ASSERT_TRUE(log);
  // Shows that the log level let received messages through; in a log without them, the search
  // below would find nothing and prove nothing.
  EXPECT_NE(log->find("\"rpc.receive\""), std::string::npos);
  EXPECT_NE(log->find("window/logMessage"), std::string::npos);
  // `carrierOnlyWidget` is left out on purpose: the user's main.ts contains that name, so it may
  // rightly appear in the log.
  for (const std::string &needle : std::vector<std::string>{
           "kestal:", std::string(kFolder), "__carrier", "carrierOnlyHelper", "untitled:"}) {
    EXPECT_EQ(log->find(needle), std::string::npos) << needle;
  }
}

} // namespace
} // namespace kestal::proctest
