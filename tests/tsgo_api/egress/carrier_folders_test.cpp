/*
 * Checks when a message that names a carrier's folder is kept from the editor. Each table row
 * gives carriers, workspace folders, open documents and one text, and the text is sent through the
 * decision twice: as a log line and as a progress message. Both must lead to the same action. The
 * rows cover which folders count as the carrier's, which of those the editor uses itself, and how
 * a folder may be spelled in the text.
 */
#include "tsgo_api/egress/carrier_folders.hpp"

#include "egress_cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using namespace cases;
using nlohmann::json;

// A log line or progress text naming a carrier's folder, against what the editor uses.
struct FolderCase {
  std::string_view name;
  std::vector<std::string> carriers;
  // Workspace folder URIs. They decide how far up from a carrier its folders count, and what
  // relative names in the text refer to.
  std::vector<std::string> roots;
  // URIs of documents open in the editor. One of these anywhere below a folder makes it a folder
  // the editor uses.
  std::vector<std::string> documents;
  std::string text;
  Action want;
};

// Inside a workspace folder, the folders from the carrier's own up to, but not including, the
// workspace folder count; outside, just the carrier's own does. So /tmp/x/y/c.ts hides /tmp/x/y
// but not /tmp/x. A folder is in use, and its messages pass, when it is a workspace folder, lies
// above one or holds an open document.
TEST(EgressDecide, LogsNamingACarrierFolderAreDroppedUnlessTheEditorUsesIt) {
  // Both files lie in /w/.kc, so that is the one folder they give.
  const std::vector<std::string> dotFolder = {"file:///w/.kc/tsconfig.json", "file:///w/.kc/a.ts"};
  const std::vector<std::string> ws = {"file:///w"};
  // A match must cover whole names: ".kc-old", ".kc.bak" and "x.kc" are other folders, yet the dot
  // closing the sentence after "/w/.kc" is not part of the name. With /w and /w/pkg both open,
  // "pkg/.kc" and ".kc" name the same folder. Spellings are compared decoded, so "%2Ekc" is ".kc",
  // and "C:\Work" equals "/c%3A/Work". The pair on "checking src/lib.ts" differs only in the open
  // document /w/src/app/main.ts, which turns Drop into Forward.
  const std::vector<FolderCase> cases = {
      {"relative to the workspace folder",
       dotFolder,
       ws,
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"absolute", dotFolder, ws, {}, "Removed directory: /w/.kc", Action::Drop},
      {"as a URI, at the end of a sentence",
       dotFolder,
       ws,
       {},
       "watching file:///w/.kc.",
       Action::Drop},
      {"behind ./", dotFolder, ws, {}, "resolved ./.kc/x", Action::Drop},
      {"a longer name is another folder",
       dotFolder,
       ws,
       {},
       "Removed directory: /w/.kc-old",
       Action::Forward},
      {"an extension makes another name", dotFolder, ws, {}, "read /w/.kc.bak", Action::Forward},
      {"relative form inside another name", dotFolder, ws, {}, "read /w/x.kc/y", Action::Forward},
      {"relative form deeper in another path",
       dotFolder,
       ws,
       {},
       "read /other/.kc/y",
       Action::Forward},
      {"the workspace folder itself",
       {"file:///w/c.ts"},
       ws,
       {},
       "Project '/w/tsconfig.json'",
       Action::Forward},
      {"the root of the file system is nobody's folder",
       {"file:///c.ts"},
       {},
       {},
       "read /w/a.ts",
       Action::Forward},
      {"a folder above the workspace folder",
       {"file:///home/c.ts"},
       {"file:///home/u/w"},
       {},
       "Project '/home/u/w/tsconfig.json'",
       Action::Forward},
      {"a folder holding an open editor document",
       {"file:///w/src/c.ts"},
       ws,
       {"file:///w/src/main.ts"},
       "Removed directory: /w/src",
       Action::Forward},
      {"a folder holding an open editor document deeper down",
       {"file:///w/src/c.ts"},
       ws,
       {"file:///w/src/app/main.ts"},
       "checking src/lib.ts",
       Action::Forward},
      {"the same folder while the editor has nothing open in it",
       {"file:///w/src/c.ts"},
       ws,
       {},
       "checking src/lib.ts",
       Action::Drop},
      {"a stand-in's folders up to the workspace folder",
       {"file:///w/.kc/src/feature.ts"},
       ws,
       {"file:///w/src/feature.ts"},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"outside every workspace folder only the carrier's own folder counts",
       {"file:///tmp/x/y/c.ts"},
       ws,
       {},
       "cache in /tmp/x",
       Action::Forward},
      {"outside every workspace folder, the carrier's folder",
       {"file:///tmp/x/y/c.ts"},
       ws,
       {},
       "cache in /tmp/x/y",
       Action::Drop},
      {"nested workspace folders: relative to the outer one",
       {"file:///w/pkg/.kc/a.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project 'pkg/.kc/tsconfig.json'",
       Action::Drop},
      {"nested workspace folders: relative to the inner one",
       {"file:///w/pkg/.kc/a.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"nested workspace folders: the inner one itself",
       {"file:///w/pkg/c.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project 'pkg/tsconfig.json'",
       Action::Forward},
      {"Windows paths: backslashes and an upper-case drive",
       {"file:///c%3A/Work/.kc/a.ts"},
       {"file:///C:/Work"},
       {},
       "Removed directory: C:\\Work\\.kc",
       Action::Drop},
      {"Windows paths: the user's folder",
       {"file:///c%3A/Work/.kc/a.ts"},
       {"file:///C:/Work/"},
       {},
       "Project 'C:\\Work\\tsconfig.json'",
       Action::Forward},
      {"percent-encoded workspace folder, relative spelling",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my%20ws"},
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"percent-encoded text",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my ws"},
       {},
       "watching file:///home/u/my%20ws/%2Ekc/",
       Action::Drop},
      {"percent-encoded user folder",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my%20ws"},
       {},
       "watching file:///home/u/my%20ws/src",
       Action::Forward},
  };
  for (const FolderCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = logWith(c.text);
    // Key set and editor view are built afresh for each decision, so no row can affect another.
    const EgressOutcome outcome =
        decide(frameOf(body), std::nullopt, CarrierKeySet::fromUris(c.carriers),
               EditorView::fromUris(c.roots, c.documents));
    // Compares names rather than enum values, so a failure prints readable actions along with the
    // message body.
    EXPECT_EQ(actionName(outcome.action()), actionName(c.want)) << body;
    // Here the text sits two levels down, in params.value.message.
    const std::string progress =
        json{{"jsonrpc", "2.0"},
             {"method", "$/progress"},
             {"params", {{"token", 1}, {"value", {{"kind", "report"}, {"message", c.text}}}}}}
            .dump();
    // The message carries a method of its own and no id, so there is no request method to pass
    // along.
    EXPECT_EQ(
        actionName(decide(frameOf(progress), std::nullopt, CarrierKeySet::fromUris(c.carriers),
                          EditorView::fromUris(c.roots, c.documents))
                       .action()),
        actionName(c.want))
        << progress;
  }
}

} // namespace
} // namespace kestal::egress
