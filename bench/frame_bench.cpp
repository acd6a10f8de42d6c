// Reading and classifying frames as the relay does: a stream fed to a FrameReader in
// 8192-byte reads, every frame taken off with FrameReader::next and asked for its kind, id and
// method. Frame sizes: a small notification (~200 B), a mid-size answer (~20 KB) and a completion
// list
// (~1.4 MB), the largest answers an editor usually gets. Baselines show the parsers alone.
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace kestal::framing {
namespace {

using nlohmann::json;

constexpr std::size_t kReadSize = 8192;

// A completion answer shaped like the language server's: many items with label, kind, sortText,
// insert text and resolve data, grown until the body reaches `targetBytes`.
std::string completionBody(std::size_t targetBytes) {
  static const char *const kNames[] = {
      "addEventListener", "appendChild", "querySelector", "getElementById", "setTimeout",
      "Promise",          "Array",       "toString",      "useState"};
  std::string items;
  for (std::size_t i = 0; items.size() < targetBytes; ++i) {
    const std::string name = std::string(kNames[i % std::size(kNames)]) + std::to_string(i);
    json item = {
        {"label", name},
        {"kind", 2 + i % 20},
        {"sortText", i % 3 == 0 ? "11" : "15"},
        {"insertTextFormat", 1},
        {"commitCharacters", json::array({".", ",", ";", "("})},
        {"data",
         {{"fileName",
           "/home/user/project/src/components/widget" + std::to_string(i % 50) + ".tsx"},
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
    items += writeJson(item);
  }
  return R"({"id":42,"jsonrpc":"2.0","result":{"isIncomplete":false,"itemDefaults":{"commitCharacters":[".",",",";","("]},"items":[)" +
         items + "]}}";
}

std::string smallBody() {
  // ~200 bytes: a typical didChange-sized notification.
  return R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"file:///home/user/project/src/a.ts","version":17},"contentChanges":[{"range":{"start":{"line":3,"character":4},"end":{"line":3,"character":4}},"text":"x"}]}})";
}

std::string framed(const std::string &body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A stream of at least `minBytes` made of copies of one frame.
std::string stream(const std::string &frame, std::size_t minBytes) {
  std::string out;
  while (out.size() < minBytes) {
    out += frame;
  }
  return out;
}

void readStream(benchmark::State &state, const std::string &input, std::size_t frameBytes) {
  std::size_t frames = 0;
  FrameReader reader; // one per stream, as a pump keeps it
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, input.size() - at);
      const std::span<char> room = reader.prepare(n);
      std::memcpy(room.data(), input.data() + at, n);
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
        const Frame &frame = *read.value();
        benchmark::DoNotOptimize(frame.kind());
        benchmark::DoNotOptimize(frame.method());
        benchmark::DoNotOptimize(frame.idKey());
        benchmark::DoNotOptimize(frame.hasReservedId());
        ++frames;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["frame_bytes"] = static_cast<double>(frameBytes);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_ReadFrames_200B(benchmark::State &state) {
  static const std::string frame = framed(smallBody());
  static const std::string input = stream(frame, 1 << 20);
  readStream(state, input, frame.size());
}

void BM_ReadFrames_20KB(benchmark::State &state) {
  static const std::string frame = framed(completionBody(20 * 1000));
  static const std::string input = stream(frame, 1 << 20);
  readStream(state, input, frame.size());
}

void BM_ReadFrames_1_4MB(benchmark::State &state) {
  static const std::string frame = framed(completionBody(1400 * 1000));
  readStream(state, frame, frame.size());
}

// Baselines on the 1.4 MB body.
const std::string &bigBody() {
  static const std::string body = completionBody(1400 * 1000);
  return body;
}

void BM_Baseline_SimdjsonParse_1_4MB(benchmark::State &state) {
  const simdjson::padded_string body(bigBody());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(body).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Baseline_NlohmannParse_1_4MB(benchmark::State &state) {
  for (auto _ : state) {
    json value = json::parse(bigBody(), nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigBody().size()));
}

void BM_StrictReader_1_4MB(benchmark::State &state) {
  for (auto _ : state) {
    auto value = parseJsonStrict(bigBody());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigBody().size()));
}

// Where a frame is parsed: copy it out of the receive buffer first and parse the copy, or parse
// in place in the (padded) receive buffer and copy afterwards. Each parse gets a fresh document,
// as a Frame does.
void BM_Placement_CopyThenParse_1_4MB(benchmark::State &state) {
  const simdjson::padded_string source(bigBody());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::string copy;
    copy.reserve(source.size() + simdjson::SIMDJSON_PADDING);
    copy.append(source.data(), source.size());
    copy.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::document document;
    simdjson::dom::element root;
    if (parser.parse_into_document(document, copy.data(), source.size(), false).get(root)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_Placement_ParseThenCopy_1_4MB(benchmark::State &state) {
  const simdjson::padded_string source(bigBody());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::document document;
    simdjson::dom::element root;
    if (parser.parse_into_document(document, source.data(), source.size(), false).get(root)) {
      state.SkipWithError("parse failed");
      return;
    }
    std::string copy(source.data(), source.size());
    benchmark::DoNotOptimize(root);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_FrameToJson_1_4MB(benchmark::State &state) {
  FrameReader reader;
  reader.append(framed(bigBody()));
  auto read = reader.next();
  if (!read.ok() || !read.value()) {
    state.SkipWithError("read failed");
    return;
  }
  for (auto _ : state) {
    json value = read.value()->toJson();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigBody().size()));
}

void BM_WriteFrame_1_4MB(benchmark::State &state) {
  const json value = json::parse(bigBody(), nullptr, false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = writeFrame(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadFrames_200B);
BENCHMARK(BM_ReadFrames_20KB);
BENCHMARK(BM_ReadFrames_1_4MB);
BENCHMARK(BM_Baseline_SimdjsonParse_1_4MB);
BENCHMARK(BM_Baseline_NlohmannParse_1_4MB);
BENCHMARK(BM_StrictReader_1_4MB);
BENCHMARK(BM_Placement_CopyThenParse_1_4MB);
BENCHMARK(BM_Placement_ParseThenCopy_1_4MB);
BENCHMARK(BM_FrameToJson_1_4MB);
BENCHMARK(BM_WriteFrame_1_4MB);

} // namespace
} // namespace kestal::framing

BENCHMARK_MAIN();
