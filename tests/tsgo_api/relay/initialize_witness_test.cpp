/*
 * Checks what the relay learns by watching the editor's initialize request and tsgo's answer pass
 * through. Scripted frames are played one at a time, and the resulting witness is rendered as a
 * line of text and compared. The request supplies the id, root uri and folders, the answer
 * supplies the server version, and nothing is published until the two have met. Waiters are
 * covered as well: they resume on publication, or with none when the serve loop ends first.
 */
#include "tsgo_api/relay/initialize_witness.hpp"

#include "relay_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestal::relay {
namespace {

using namespace testing;
using nlohmann::json;

// One frame of a script and the side that sends it.
struct Step {
  enum Who { Editor, Tsgo } who;
  std::string frame;
};

Step editor(std::string_view body) { return Step{Step::Editor, framed(body)}; }
Step tsgo(std::string_view body) { return Step{Step::Tsgo, framed(body)}; }

// Plays each step and waits until the relay has handled it.
void play(RelayHarness &h, const std::vector<Step> &steps) {
  for (const Step &step : steps) {
    // The marker after each frame makes the relay finish with it before the next step, which fixes
    // the order between the two directions. The editor's frames must reach tsgo unchanged, as
    // observing may not alter them; what comes out at the editor is read but not compared here.
    if (step.who == Step::Editor) {
      h.editorSends(step.frame + kMarker);
      EXPECT_EQ(h.tsgoFramesBeforeMarker(), std::vector<std::string>{step.frame});
    } else {
      h.tsgoSends(step.frame + kMarker);
      h.editorFramesBeforeMarker();
    }
  }
}

std::string render(const std::optional<InitializeWitness> &w) {
  if (!w)
    return "none";
  // A missing value reads "absent", while a JSON null that was kept reads "null". The cases use
  // this to tell workspaceFolders sent as null from workspaceFolders left out.
  auto text = [](const auto &value) -> std::string {
    if (!value)
      return "absent";
    // Chooses by type: JSON values are written as JSON text, plain strings are returned without
    // quotes.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, json>)
      return framing::writeJson(*value);
    else
      return *value;
  };
  // The id is written as JSON, so the number 0 and the string "i" keep their types in the text:
  // id=0 and id="i".
  return "id=" + framing::writeJson(w->observedInitializeId) + " rootUri=" + text(w->rootUri) +
         " folders=" + text(w->workspaceFolders) + " version=" + text(w->serverInfoVersion);
}

TEST(InitializeWitness, PublishesTheFirstAnswerToTheEditorsInitialize) {
  const std::string answer0 =
      R"({"id":0,"jsonrpc":"2.0","result":{"serverInfo":{"name":"tsgo","version":"7.0.0-dev"}}})";
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::string want;
  };
  // An error answer still publishes, only without a version, and odd params or a version that is
  // not a string just leave fields absent. No witness comes from a null id, a request cancelled
  // before its answer, a method spelled "Initialize", or an answer that matches no initialize.
  const Case cases[] = {
      {"root uri and null folders",
       {editor(
            R"({"id":0,"method":"initialize","params":{"rootUri":"file:///w","workspaceFolders":null}})"),
        tsgo(answer0)},
       "id=0 rootUri=file:///w folders=null version=7.0.0-dev"},
      {"null root uri and no folders",
       {editor(R"({"id":0,"method":"initialize","params":{"rootUri":null}})"), tsgo(answer0)},
       "id=0 rootUri=absent folders=absent version=7.0.0-dev"},
      {"folders kept whole",
       {editor(
            R"({"id":"i","method":"initialize","params":{"workspaceFolders":[{"name":"w","uri":"file:///w"}]}})"),
        tsgo(R"({"id":"i","result":{}})")},
       R"(id="i" rootUri=absent folders=[{"name":"w","uri":"file:///w"}] version=absent)"},
      {"params not an object",
       {editor(R"({"id":0,"method":"initialize","params":[1]})"), tsgo(answer0)},
       "id=0 rootUri=absent folders=absent version=7.0.0-dev"},
      {"not yet answered",
       {editor(R"({"id":0,"method":"initialize","params":{"rootUri":"file:///w"}})")},
       "none"},
      {"error answer",
       {editor(R"({"id":0,"method":"initialize","params":{"rootUri":"file:///w"}})"),
        tsgo(R"({"error":{"code":-32603,"message":"no"},"id":0})")},
       "id=0 rootUri=file:///w folders=absent version=absent"},
      {"version not a string",
       {editor(R"({"id":0,"method":"initialize"})"),
        tsgo(R"({"id":0,"result":{"serverInfo":{"version":7}}})")},
       "id=0 rootUri=absent folders=absent version=absent"},
      {"a later initialize does not change it",
       {editor(R"({"id":1,"method":"initialize","params":{"rootUri":"file:///a"}})"),
        tsgo(R"({"id":1,"result":{"serverInfo":{"version":"1"}}})"),
        editor(R"({"id":2,"method":"initialize","params":{"rootUri":"file:///b"}})"),
        tsgo(R"({"id":2,"result":{"serverInfo":{"version":"2"}}})")},
       "id=1 rootUri=file:///a folders=absent version=1"},
      {"method in another case",
       {editor(R"({"id":0,"method":"Initialize","params":{"rootUri":"file:///w"}})"),
        tsgo(answer0)},
       "none"},
      {"initialize without an id",
       {editor(R"({"id":null,"method":"initialize"})"), tsgo(answer0)},
       "none"},
      {"cancelled before the answer",
       {editor(R"({"id":0,"method":"initialize"})"),
        editor(R"({"method":"$/cancelRequest","params":{"id":0}})"), tsgo(answer0)},
       "none"},
      {"answer to another request",
       {editor(R"({"id":0,"method":"shutdown"})"), tsgo(answer0)},
       "none"},
      {"answer nobody asked for", {tsgo(answer0)}, "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first witness published stays for the life of a relay, so each case needs a new one.
    RelayHarness h;
    play(h, c.steps);
    EXPECT_EQ(render(h.handle().witness()), c.want);
  }
}

TEST(InitializeWitness, WaitersGetItWhenPublishedAndKeepItAfterTheServeLoopEnds) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  // Started before any frame is sent, so this waiter has to be woken by the publication and cannot
  // simply find the witness there.
  auto waiting = h.start(handle.waitWitness());
  play(h, {editor(R"({"id":3,"method":"initialize","params":{"rootUri":"file:///w"}})")});
  // The request has been forwarded by now, but without an answer the waiter must stay pending.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  play(h, {tsgo(R"({"id":3,"result":{"serverInfo":{"version":"v"}}})")});
  const std::string want = "id=3 rootUri=file:///w folders=absent version=v";
  EXPECT_EQ(render(RelayHarness::get(std::move(waiting))), want);

  h.closeTsgoOutput();
  // Wait for the serve loop to end first, so that the call below is known to ask a stopped relay
  // and still gets the stored witness.
  h.await(handle.waitStopped());
  EXPECT_EQ(render(h.await(handle.waitWitness())), want);
}

TEST(InitializeWitness, WaitersLearnThatNoneWillComeWhenTheServeLoopEnds) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  auto waiting = h.start(handle.waitWitness());
  play(h, {editor(R"({"id":3,"method":"initialize"})")});
  // The initialize is still unanswered when tsgo's output ends, so no witness can follow and the
  // waiter must be released with none.
  h.closeTsgoOutput();
  EXPECT_EQ(render(RelayHarness::get(std::move(waiting))), "none");
  // A waiter that arrives after the end must also return at once, or it would wait for good.
  EXPECT_EQ(render(h.await(handle.waitWitness())), "none");
}

TEST(InitializeWitness, ObservationTakesTheLastOfRepeatedMembers) {
  // The received bytes keep both members; the parsed value keeps the last, like every reader.
  framing::FrameReader reader;
  reader.append(framed(
      R"({"id":1,"id":2,"method":"initialize","params":{"rootUri":"file:///a","rootUri":"file:///b"}})"));
  auto frame = reader.next();
  // Two checks, because next() can succeed without yielding a frame; only when both hold may the
  // frame be dereferenced.
  ASSERT_TRUE(frame.ok() && frame.value());
  auto seen = observeInitialize(*frame.value());
  ASSERT_TRUE(seen);
  // Of id 1 and then 2 the later one wins. It has to be the same choice that tsgo makes, or its
  // answer would not match the id that was noted.
  EXPECT_EQ(seen->id, json(2));
  EXPECT_EQ(seen->rootUri, std::optional<std::string>("file:///b"));
}

} // namespace
} // namespace kestal::relay
