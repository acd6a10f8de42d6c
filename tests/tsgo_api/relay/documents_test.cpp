/*
 * Checks the bookkeeping that decides who may use a file: a companion through a claim, or the
 * editor. A claim is asked for with an intent, a uri and an owner; it is either refused or held
 * until it is released or told how the operation ended. Ownership and hidden keys are separate
 * state, so a carrier can be gone while its key still hides tsgo's output. The editor takes
 * precedence: opening a file takes the carrier from its owner, after waiting for a claim already
 * held.
 */
#include "tsgo_api/relay/documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using Intent = Documents::Intent;

// Gives the reason for a refusal, or none when the claim is admitted. The claim ends on return
// without being told of a failure or a close, so a carrier that an Open made stays in place for
// the caller's next check.
std::optional<CarrierRefusal> refusalOf(Documents &documents, Intent intent, std::string_view uri,
                                        const std::shared_ptr<CarrierOwner> &owner) {
  auto claim = documents.claim(intent, uri, owner);
  if (claim.ok()) {
    return std::nullopt;
  }
  return claim.error();
}

// Takes a key, which is the decoded path such as "/w/a.ts", and not a uri.
bool hides(const Documents &documents, std::string_view key) {
  return documents.read([&](const egress::CarrierKeySet &keys, const egress::CarrierFolderIndex &) {
    return keys.containsKey(key);
  });
}

// Each step: who asks what about file:///w/a.ts (or a spelling of it), and the answer.
TEST(Documents, ACarrierIsItsOwnersUntilTheOwnerGoes) {
  const auto documents = Documents::create();
  const auto first = std::make_shared<CarrierOwner>();
  const auto second = std::make_shared<CarrierOwner>();
  struct Step {
    std::string_view name;
    std::shared_ptr<CarrierOwner> owner;
    Intent intent;
    std::string_view uri;
    std::optional<CarrierRefusal> want;
  };
  const Step steps[] = {
      {"first opens", first, Intent::Open, "file:///w/a.ts", std::nullopt},
      {"first reopens", first, Intent::Open, "file:///w/a.ts", std::nullopt},
      {"first changes", first, Intent::Change, "file:///w/a.ts", std::nullopt},
      {"first changes another spelling", first, Intent::Change, "file:///w/%61.ts",
       CarrierRefusal::NotOwn},
      {"second opens", second, Intent::Open, "file:///w/a.ts", CarrierRefusal::OtherConnection},
      {"second opens another spelling", second, Intent::Open, "file://localhost/w/a.ts",
       CarrierRefusal::OtherConnection},
      {"second changes", second, Intent::Change, "file:///w/a.ts", CarrierRefusal::NotOwn},
      {"second closes", second, Intent::Close, "file:///w/a.ts", CarrierRefusal::NotOwn},
      {"second opens its own", second, Intent::Open, "file:///w/b.ts", std::nullopt},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(refusalOf(*documents, step.intent, step.uri, step.owner), step.want);
  }
  // Opening twice left a single entry, under the uri as it was opened.
  EXPECT_EQ(documents->carriersOf(*first), std::vector<std::string>{"file:///w/a.ts"});
  EXPECT_EQ(documents->carrierCount(*second), 1u);

  documents->release(*first);
  // Releasing an owner does not hand its carriers on. The file has no owner now, so the second one
  // must open it before it may change it.
  EXPECT_EQ(refusalOf(*documents, Intent::Change, "file:///w/a.ts", second),
            CarrierRefusal::NotOwn);
  EXPECT_EQ(refusalOf(*documents, Intent::Open, "file:///w/a.ts", second), std::nullopt);
  EXPECT_EQ(documents->carrierCount(*first), 0u);
  // Its own b.ts and the a.ts it has just opened.
  EXPECT_EQ(documents->carrierCount(*second), 2u);
  EXPECT_EQ(refusalOf(*documents, Intent::Change, "file:///w/a.ts", second), std::nullopt);
}

TEST(Documents, AFailedOpenForgetsOnlyTheCarrierItMade) {
  const auto documents = Documents::create();
  const auto owner = std::make_shared<CarrierOwner>();
  auto made = documents->claim(Intent::Open, "file:///w/a.ts", owner);
  ASSERT_TRUE(made.ok());
  // This claim created the carrier, so a failed open removes it again.
  made.value().openFailed();
  EXPECT_EQ(documents->carrierCount(*owner), 0u);
  EXPECT_TRUE(hides(*documents, "/w/a.ts")); // what tsgo may still say about it stays back

  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/b.ts", owner).ok());
  // The carrier already exists, so this claim did not make it. A failure here must leave it alone,
  // because the earlier open still stands.
  auto reopened = documents->claim(Intent::Open, "file:///w/b.ts", owner);
  ASSERT_TRUE(reopened.ok());
  reopened.value().openFailed();
  EXPECT_EQ(documents->carriersOf(*owner), std::vector<std::string>{"file:///w/b.ts"});

  auto closing = documents->claim(Intent::Close, "file:///w/b.ts", owner);
  ASSERT_TRUE(closing.ok());
  // Reports that the close went through: the carrier leaves its owner, but the key goes on hiding
  // late output from tsgo.
  closing.value().closed();
  EXPECT_EQ(documents->carrierCount(*owner), 0u);
  EXPECT_TRUE(hides(*documents, "/w/b.ts"));
}

TEST(Documents, TheEditorTakesACarrierAndItsKeyWhateverItsSpelling) {
  const auto documents = Documents::create();
  // Declared before the owner, whose callback holds a reference to it, so that it is destroyed
  // after the local owner pointer.
  std::vector<std::string> told;
  const auto owner =
      std::make_shared<CarrierOwner>([&told](const std::string &uri) { told.push_back(uri); });
  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/src/a.ts", owner).ok());
  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/src/gone.ts", owner).ok());
  auto closing = documents->claim(Intent::Close, "file:///w/src/gone.ts", owner);
  ASSERT_TRUE(closing.ok());
  closing.value().closed();

  const std::optional<Documents::Taken> taken = documents->editorOpened("file:///w/src/./a.ts");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->uri, "file:///w/src/a.ts");
  EXPECT_EQ(taken->owner, owner);
  EXPECT_EQ(told, std::vector<std::string>{"file:///w/src/a.ts"});
  // The editor now needs tsgo's output about this file, so its key may no longer be hidden.
  EXPECT_FALSE(hides(*documents, "/w/src/a.ts"));
  EXPECT_EQ(refusalOf(*documents, Intent::Change, "file:///w/src/a.ts", owner),
            CarrierRefusal::NotOwn);
  EXPECT_EQ(refusalOf(*documents, Intent::Open, "file:///w/src/a.ts", owner),
            CarrierRefusal::EditorDocument);

  // A closed carrier's key is hidden until the editor opens the file, which takes nothing.
  EXPECT_TRUE(hides(*documents, "/w/src/gone.ts"));
  // The "?x" is not part of the key, so this is the closed carrier's file. There is no carrier
  // left to take, yet the key must still be dropped.
  EXPECT_FALSE(documents->editorOpened("file:///w/src/gone.ts?x").has_value());
  EXPECT_FALSE(hides(*documents, "/w/src/gone.ts"));

  // Once the editor has closed every spelling it opened, a companion may open the file again.
  EXPECT_FALSE(documents->editorOpened("file:///w/src/a.ts").has_value());
  // The editor has opened the file under two spellings, with and without "./". Closing one leaves
  // the other open, so the companion is refused until the second close below.
  documents->editorClosed("file:///w/src/a.ts");
  EXPECT_EQ(refusalOf(*documents, Intent::Open, "file:///w/src/a.ts", owner),
            CarrierRefusal::EditorDocument);
  documents->editorClosed("file:///w/src/./a.ts");
  EXPECT_EQ(refusalOf(*documents, Intent::Open, "file:///w/src/a.ts", owner), std::nullopt);
  EXPECT_TRUE(hides(*documents, "/w/src/a.ts"));
}

// An operation claimed before the editor opens the file reaches tsgo first: the editor waits for
// the claim, and claims after it are refused.
TEST(Documents, TheEditorWaitsForAnOperationAlreadyUnderWay) {
  const auto documents = Documents::create();
  const auto owner = std::make_shared<CarrierOwner>();
  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/a.ts", owner).ok());
  // Kept in a variable so that the claim stays held while the editor tries to open the file.
  auto change = documents->claim(Intent::Change, "file:///w/a.ts", owner);
  ASSERT_TRUE(change.ok());

  // Runs on another thread because editorOpened blocks until the claim ends, and this thread is
  // the one that has to end it.
  auto editor = std::async(std::launch::async,
                           [&] { return documents->editorOpened("file:///w/a.ts").has_value(); });
  // A timeout here means that the call is still waiting.
  EXPECT_EQ(editor.wait_for(50ms), std::future_status::timeout);
  change.value().release();
  EXPECT_TRUE(editor.get());
  EXPECT_EQ(documents->carrierCount(*owner), 0u);

  // A close that reached tsgo meanwhile leaves nothing to take.
  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/b.ts", owner).ok());
  auto close = documents->claim(Intent::Close, "file:///w/b.ts", owner);
  ASSERT_TRUE(close.ok());
  auto closingEditor = std::async(
      std::launch::async, [&] { return documents->editorOpened("file:///w/b.ts").has_value(); });
  EXPECT_EQ(closingEditor.wait_for(50ms), std::future_status::timeout);
  // Drops the carrier as well as ending the claim, so the editor wakes to find nothing to take and
  // gets no value.
  close.value().closed();
  EXPECT_FALSE(closingEditor.get());
}

TEST(Documents, FolderSpellingsFollowCarriersAndTheEditor) {
  const auto documents = Documents::create();
  // The root lets a folder be recognised in relative form: with /w/ as root, the carrier's folder
  // /w/.kc is also found as ".kc" in a message.
  documents->setRoots({"file:///w/"});
  const auto owner = std::make_shared<CarrierOwner>();
  ASSERT_TRUE(documents->claim(Intent::Open, "file:///w/.kc/src/a.ts", owner).ok());
  // Reads the folder index anew on each call, so the same text can give another answer after the
  // editor opens or closes a file.
  const auto named = [&](std::string_view text) {
    return documents->read(
        [&](const egress::CarrierKeySet &, const egress::CarrierFolderIndex &folders) {
          return folders.namedIn(text);
        });
  };
  EXPECT_TRUE(named("Project '.kc/tsconfig.json'"));
  EXPECT_TRUE(named("Removed directory: /w/.kc/src"));
  (void)documents->editorOpened("file:///w/.kc/src/b.ts");
  // The editor's b.ts lies in the same folder as the carrier, so messages naming /w/.kc/src or .kc
  // now concern the editor too and must not count as the carrier's.
  EXPECT_FALSE(named("Removed directory: /w/.kc/src")); // the editor uses it now
  EXPECT_FALSE(named("Project '.kc/tsconfig.json'"));
  (void)documents->editorOpened("file:///w/.kc/src/a.ts"); // takes the carrier and its folders
  documents->editorClosed("file:///w/.kc/src/b.ts");
  documents->editorClosed("file:///w/.kc/src/a.ts");
  // Closing both files does not bring the names back, because the carrier that gave rise to them
  // was taken when the editor opened a.ts.
  EXPECT_FALSE(named("Removed directory: /w/.kc/src"));
}

} // namespace
} // namespace kestal::relay
