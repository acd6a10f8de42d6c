// What the egress rules add to the relay of tsgo's output, with 0, 10 and 100 carriers open.
// Traffic: a ~1.4 MB completion list, ~20 KB hover and references answers and diagnostics
// notifications, none of which names a carrier (the common case), plus the completion list with
// one item in a carrier (cleaned and re-encoded), and with one percent escape in a file name.
//
// BM_Relay_* does what the serve loop does per frame: take it off a buffer fed in 8192-byte reads,
// copy the carrier URIs, build the key set, decide and copy the bytes out. BM_RelayCachedKeys_*
// is the same with the key set built once. BM_Decide_* is the decision alone on a frame already
// read. Each reports bytes/s and the time per MB.
#include "tsgo_api/egress/egress.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using nlohmann::json;
using Action = EgressOutcome::Action;

constexpr std::size_t kReadSize = 8192;
constexpr std::string_view kProject = "/home/user/project/src/";

std::string framed(const std::string &body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Carrier documents live beside the project's files, with names of the same length, so neither
// the directory nor the length of a path tells them apart.
std::vector<std::string> carrierUris(std::size_t count) {
  std::vector<std::string> uris;
  for (std::size_t i = 0; i < count; ++i) {
    uris.push_back("file://" + std::string(kProject) + "components/carrier" + std::to_string(i) +
                   ".tsx");
  }
  return uris;
}

std::string projectFile(std::size_t i) {
  return std::string(kProject) + "components/widget" + std::to_string(i % 50) + ".tsx";
}

// Shaped like tsgo's completion answer: label, kind, sort text, commit characters and resolve data
// naming the file the item comes from.
// With `withEscape` one item's file name holds a percent escape, which the quick look over all
// strings cannot see past: then every long string is asked about.
std::string completionBody(std::size_t targetBytes, bool withCarrierItem, bool sorted = false,
                           bool withEscape = false) {
  static const char *const kNames[] = {
      "addEventListener", "appendChild", "querySelector", "getElementById", "setTimeout",
      "Promise",          "Array",       "toString",      "useState"};
  std::string items;
  for (std::size_t i = 0; items.size() < targetBytes; ++i) {
    const std::string name = std::string(kNames[i % std::size(kNames)]) + std::to_string(i);
    const bool carrier = withCarrierItem && i == 1000;
    json item = {
        {"label", name},
        {"kind", 2 + i % 20},
        {"sortText", i % 3 == 0 ? "11" : "15"},
        {"insertTextFormat", 1},
        {"commitCharacters", json::array({".", ",", ";", "("})},
        {"data",
         {{"fileName", carrier ? std::string(kProject) + "components/carrier7.tsx"
                       : withEscape && i == 1000
                           ? "file:///home/user/project/node_modules/%40types/node/index.d.ts"
                           : projectFile(i)},
          {"position", 1000 + i * 7},
          {"name", name},
          {"source", i % 4 == 0 ? "lib.dom.d.ts" : ""},
          {"autoImport", i % 5 == 0}}},
    };
    if (i % 7 == 0) {
      item["labelDetails"] = {{"description", "\"./utils/helpers\""}};
    }
    if (!items.empty()) {
      items += ',';
    }
    items += framing::writeJson(item);
  }
  // Sorted throughout (no tsgo message is), the walk cannot tell the document from one rebuilt
  // by the strict reader and reads the bytes as well.
  return std::string(sorted ? R"({"id":42,"jsonrpc":"2.0",)" : R"({"jsonrpc":"2.0","id":42,)") +
         R"("result":{"isIncomplete":false,"itemDefaults":{"commitCharacters":[".",",",";","("]},"items":[)" +
         items + "]}}";
}

// tsgo writes "jsonrpc" first, then "id" and "result" (its structs' order, not sorted).
std::string tsgoAnswer(int id, const json &result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" +
         framing::writeJson(result) + "}";
}

std::string hoverBody() {
  std::string markdown =
      "```typescript\n(method) Widget.render(props: WidgetProps): Element\n```\n";
  for (int i = 0; markdown.size() < 20 * 1000; ++i) {
    markdown += "Renders the widget tree for `" + std::to_string(i) +
                "`, see [docs](https://example.com/widget#" + std::to_string(i) + ")\n";
  }
  return tsgoAnswer(7, {{"contents", {{"kind", "markdown"}, {"value", markdown}}}});
}

std::string referencesBody() {
  json locations = json::array();
  for (std::size_t i = 0; framing::writeJson(locations).size() < 20 * 1000; ++i) {
    locations.push_back({{"uri", "file://" + projectFile(i)},
                         {"range",
                          {{"start", {{"line", 10 + i}, {"character", 4}}},
                           {"end", {{"line", 10 + i}, {"character", 12}}}}}});
  }
  return tsgoAnswer(8, locations);
}

// In tsgo's member order: uri before diagnostics, range first in each diagnostic.
std::string diagnosticsBody(std::size_t file) {
  std::string diagnostics;
  for (int i = 0; i < 6; ++i) {
    const std::string line = std::to_string(i);
    diagnostics += std::string(i ? "," : "") + R"({"range":{"start":{"line":)" + line +
                   R"(,"character":2},"end":{"line":)" + line +
                   R"(,"character":9}},"severity":1,"code":2322,"source":"ts",)" +
                   R"("message":"Type 'string' is not assignable to type 'number'."})";
  }
  return R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file://)" +
         projectFile(file) + R"(","diagnostics":[)" + diagnostics + "]}}";
}

struct Traffic {
  std::string stream;    // frames back to back
  std::size_t frameSize; // of one (the first) frame
};

// At least `minBytes` of copies of `frame`.
Traffic repeated(const std::string &frame, std::size_t minBytes) {
  Traffic traffic{{}, frame.size()};
  while (traffic.stream.size() < minBytes) {
    traffic.stream += frame;
  }
  return traffic;
}

const Traffic &completionTraffic() {
  static const Traffic traffic = repeated(framed(completionBody(1400 * 1000, false)), 1);
  return traffic;
}
const Traffic &completionWithCarrierTraffic() {
  static const Traffic traffic = repeated(framed(completionBody(1400 * 1000, true)), 1);
  return traffic;
}
const Traffic &sortedCompletionTraffic() {
  static const Traffic traffic = repeated(framed(completionBody(1400 * 1000, false, true)), 1);
  return traffic;
}
const Traffic &completionWithEscapeTraffic() {
  static const Traffic traffic =
      repeated(framed(completionBody(1400 * 1000, false, false, true)), 1);
  return traffic;
}
const Traffic &hoverTraffic() {
  static const Traffic traffic = repeated(framed(hoverBody()), 1 << 20);
  return traffic;
}
const Traffic &referencesTraffic() {
  static const Traffic traffic = repeated(framed(referencesBody()), 1 << 20);
  return traffic;
}
const Traffic &diagnosticsTraffic() {
  static const Traffic traffic = [] {
    Traffic t{{}, 0};
    for (std::size_t i = 0; t.stream.size() < (1 << 20); ++i) {
      const std::string frame = framed(diagnosticsBody(i));
      t.frameSize = frame.size();
      t.stream += frame;
    }
    return t;
  }();
  return traffic;
}

void report(benchmark::State &state, std::size_t bytesPerIteration, std::size_t frameSize) {
  const auto bytes =
      static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Shown as time per MB of traffic.
  state.counters["per_MB"] =
      benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frame_bytes"] = static_cast<double>(frameSize);
}

// The serve loop's share of the work: frames off the reader, the key set from a copy of the
// carrier URIs, the decision, and the bytes that go out.
// With `cachedKeys` the key set is built once, as a relay could keep it while the carrier URIs
// stay the same.
void relay(benchmark::State &state, const Traffic &traffic, Action expected,
           bool cachedKeys = false) {
  const std::vector<std::string> uris = carrierUris(static_cast<std::size_t>(state.range(0)));
  const CarrierKeySet cached = CarrierKeySet::fromUris(uris);
  framing::FrameReader reader;
  std::string out;
  for (auto _ : state) {
    for (std::size_t at = 0; at < traffic.stream.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, traffic.stream.size() - at);
      const std::span<char> room = reader.prepare(n);
      std::memcpy(room.data(), traffic.stream.data() + at, n);
      reader.commit(n);
      for (;;) {
        auto read = reader.next();
        if (!read.ok()) {
          state.SkipWithError("read failed");
          return;
        }
        if (!read.value()) {
          break;
        }
        const framing::Frame &frame = *read.value();
        EgressOutcome outcome = EgressOutcome::drop();
        if (cachedKeys) {
          outcome = decide(frame, std::string_view("textDocument/completion"), cached);
        } else {
          const std::vector<std::string> copy = uris; // what the lock hands over
          outcome = decide(frame, std::string_view("textDocument/completion"),
                           CarrierKeySet::fromUris(copy));
        }
        if (outcome.action() != expected) {
          state.SkipWithError("unexpected outcome");
          return;
        }
        out.assign(outcome.action() == Action::Forward ? frame.bytes()
                                                       : std::string_view(outcome.message()));
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  report(state, traffic.stream.size(), traffic.frameSize);
}

// The decision alone, on the first frame of the traffic, key set built once.
void decideOnly(benchmark::State &state, const Traffic &traffic, Action expected) {
  const CarrierKeySet keys =
      CarrierKeySet::fromUris(carrierUris(static_cast<std::size_t>(state.range(0))));
  framing::FrameReader reader;
  reader.append(std::string_view(traffic.stream).substr(0, traffic.frameSize));
  auto read = reader.next();
  if (!read.ok() || !read.value()) {
    state.SkipWithError("read failed");
    return;
  }
  const framing::Frame &frame = *read.value();
  for (auto _ : state) {
    EgressOutcome outcome = decide(frame, std::string_view("textDocument/completion"), keys);
    if (outcome.action() != expected) {
      state.SkipWithError("unexpected outcome");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
  report(state, traffic.frameSize, traffic.frameSize);
}

void BM_Relay_Completion1_4MB(benchmark::State &state) {
  relay(state, completionTraffic(), Action::Forward);
}
void BM_Relay_Hover20KB(benchmark::State &state) { relay(state, hoverTraffic(), Action::Forward); }
void BM_Relay_References20KB(benchmark::State &state) {
  relay(state, referencesTraffic(), Action::Forward);
}
void BM_Relay_Diagnostics(benchmark::State &state) {
  relay(state, diagnosticsTraffic(), Action::Forward);
}
void BM_Relay_CompletionNamingACarrier1_4MB(benchmark::State &state) {
  relay(state, completionWithCarrierTraffic(), Action::ForwardRewritten);
}

void BM_RelayCachedKeys_Hover20KB(benchmark::State &state) {
  relay(state, hoverTraffic(), Action::Forward, true);
}
void BM_RelayCachedKeys_References20KB(benchmark::State &state) {
  relay(state, referencesTraffic(), Action::Forward, true);
}
void BM_RelayCachedKeys_Diagnostics(benchmark::State &state) {
  relay(state, diagnosticsTraffic(), Action::Forward, true);
}

void BM_Decide_Completion1_4MB(benchmark::State &state) {
  decideOnly(state, completionTraffic(), Action::Forward);
}
void BM_Decide_Hover20KB(benchmark::State &state) {
  decideOnly(state, hoverTraffic(), Action::Forward);
}
void BM_Decide_References20KB(benchmark::State &state) {
  decideOnly(state, referencesTraffic(), Action::Forward);
}
void BM_Decide_Diagnostics(benchmark::State &state) {
  decideOnly(state, diagnosticsTraffic(), Action::Forward);
}
void BM_Decide_SortedCompletion1_4MB(benchmark::State &state) {
  decideOnly(state, sortedCompletionTraffic(), Action::Forward);
}
void BM_Decide_CompletionWithEscape1_4MB(benchmark::State &state) {
  decideOnly(state, completionWithEscapeTraffic(), Action::Forward);
}
void BM_Decide_CompletionNamingACarrier1_4MB(benchmark::State &state) {
  decideOnly(state, completionWithCarrierTraffic(), Action::ForwardRewritten);
}

// The key set the serve loop builds per message.
void BM_KeySetFromUris(benchmark::State &state) {
  const std::vector<std::string> uris = carrierUris(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    CarrierKeySet keys = CarrierKeySet::fromUris(uris);
    benchmark::DoNotOptimize(keys);
  }
}

#define CARRIERS ArgName("carriers")->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Relay_Completion1_4MB)->CARRIERS;
BENCHMARK(BM_Relay_Hover20KB)->CARRIERS;
BENCHMARK(BM_Relay_References20KB)->CARRIERS;
BENCHMARK(BM_Relay_Diagnostics)->CARRIERS;
BENCHMARK(BM_Relay_CompletionNamingACarrier1_4MB)
    ->ArgName("carriers")
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayCachedKeys_Hover20KB)->CARRIERS;
BENCHMARK(BM_RelayCachedKeys_References20KB)->CARRIERS;
BENCHMARK(BM_RelayCachedKeys_Diagnostics)->CARRIERS;
BENCHMARK(BM_Decide_Completion1_4MB)->CARRIERS;
BENCHMARK(BM_Decide_Hover20KB)->CARRIERS;
BENCHMARK(BM_Decide_References20KB)->CARRIERS;
BENCHMARK(BM_Decide_Diagnostics)->CARRIERS;
BENCHMARK(BM_Decide_CompletionNamingACarrier1_4MB)
    ->ArgName("carriers")
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decide_SortedCompletion1_4MB)->CARRIERS;
BENCHMARK(BM_Decide_CompletionWithEscape1_4MB)->CARRIERS;
BENCHMARK(BM_KeySetFromUris)->CARRIERS;

} // namespace
} // namespace kestal::egress

BENCHMARK_MAIN();
