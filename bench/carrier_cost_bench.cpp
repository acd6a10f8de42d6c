// What the carriers companions choose cost the editor: the relay's documents table with many
// carriers, spread in ways a companion could pick, against the same number in a benign shape.
//
// - Folders: 100,000 carriers each in a folder of its own against 100,000 in one folder; per
//   round one log line from tsgo naming the user's files and one answer to an editor request.
// - Keys: 140,000 carrier paths that collide in every place a hash reading only their length and
//   a few words would look (same length, same first, middle and last 8 bytes) against 140,000
//   paths that differ there; the cost of opening each, and of an answer holding 200 paths shaped
//   like the carriers (so each is looked up).
//
// Prints the median of several rounds for each shape, the ratio, and whether it stays within 2x.
#include "tsgo_api/egress/egress.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/relay/documents.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestal::egress::CarrierFolderIndex;
using kestal::egress::CarrierKeySet;
using kestal::egress::EgressOutcome;
using kestal::relay::CarrierOwner;
using kestal::relay::Documents;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

kestal::framing::Frame frameOf(const std::string &body) {
  kestal::framing::FrameReader reader;
  reader.append("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto read = reader.next();
  if (!read.ok() || !read.value()) {
    std::fprintf(stderr, "carrier_cost_bench: a test frame does not read\n");
    std::exit(1);
  }
  return std::move(*std::move(read).value());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds for one call of `work`, the median of `rounds` rounds of `repeat` calls each.
double timed(int rounds, int repeat, const std::function<void()> &work) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < repeat; ++i) {
      work();
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      repeat);
  }
  return median(samples);
}

std::shared_ptr<Documents> documentsWith(const std::vector<std::string> &uris) {
  auto documents = Documents::create();
  documents->setRoots({"file:///home/user/project"});
  const auto owner = std::make_shared<CarrierOwner>();
  for (const std::string &uri : uris) {
    if (!documents->claim(Documents::Intent::Open, uri, owner).ok()) {
      std::fprintf(stderr, "carrier_cost_bench: %s refused\n", uri.c_str());
      std::exit(1);
    }
  }
  return documents;
}

EgressOutcome::Action decideUnder(const Documents &documents, const kestal::framing::Frame &frame,
                                  std::string_view method) {
  return documents.read([&](const CarrierKeySet &keys, const CarrierFolderIndex &folders) {
    return kestal::egress::decide(frame, method, keys, folders, nullptr).action();
  });
}

constexpr std::string_view kProject = "/home/user/project";

std::string logLine() {
  std::string text =
      "Project '" + std::string(kProject) + "/tsconfig.json' (Configured)\n\tFiles (40)\n";
  for (int i = 0; i < 40; ++i) {
    text += "\t" + std::string(kProject) + "/src/module" + std::to_string(i) + "/index.ts\n";
  }
  return json{{"jsonrpc", "2.0"},
              {"method", "window/logMessage"},
              {"params", {{"type", 4}, {"message", text}}}}
      .dump();
}

std::string definitionAnswer() {
  json locations = json::array();
  for (int i = 0; i < 2; ++i) {
    locations.push_back(
        {{"uri", "file://" + std::string(kProject) + "/src/lib" + std::to_string(i) + ".ts"},
         {"range",
          {{"start", {{"line", 3}, {"character", 4}}}, {"end", {{"line", 3}, {"character", 9}}}}}});
  }
  return json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", locations}}.dump();
}

// A 64-byte path. `colliding` paths share their first 8, middle 8 (from byte 28) and last 8
// bytes and differ elsewhere; `spread` paths differ in the middle too.
std::string shapedPath(std::size_t i, bool colliding) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09zu", i);
  const std::string_view number(digits, 9);
  std::string path = "/home/user/project/.kc/"; // 23 bytes
  if (colliding) {
    path.append("aaaaa").append("midd/le/").append(number);
  } else {
    path.append(number.substr(0, 5)).append(number.substr(1, 8)).append("xxxxxxxxx");
  }
  path.resize(56, 'z');
  return path + "c/end.ts";
}

int run() {
  bool met = true;
  const auto verdict = [&met](const char *what, double ratio) {
    const bool ok = ratio <= 2.0;
    met = met && ok;
    std::printf("target: %-58s %.2fx  %s\n", what, ratio, ok ? "met" : "NOT MET");
  };

  // --- folders ---
  constexpr std::size_t kFolderCarriers = 100'000;
  std::vector<std::string> oneFolder;
  std::vector<std::string> ownFolders;
  for (std::size_t i = 0; i < kFolderCarriers; ++i) {
    oneFolder.push_back("file://" + std::string(kProject) + "/.kestal-carriers/c" +
                        std::to_string(i) + ".ts");
    ownFolders.push_back("file://" + std::string(kProject) + "/.kestal-carriers/d" +
                         std::to_string(i) + "/c.ts");
  }
  const kestal::framing::Frame log = frameOf(logLine());
  const kestal::framing::Frame answer = frameOf(definitionAnswer());
  const auto logAndAnswer = [&](const Documents &documents) {
    return timed(9, 200, [&] {
      if (decideUnder(documents, log, {}) != EgressOutcome::Action::Forward ||
          decideUnder(documents, answer, "textDocument/definition") !=
              EgressOutcome::Action::Forward) {
        std::fprintf(stderr, "carrier_cost_bench: a message about the user's files was held\n");
        std::exit(1);
      }
    });
  };
  const auto inOne = documentsWith(oneFolder);
  const auto inOwn = documentsWith(ownFolders);
  const double oneUs = logAndAnswer(*inOne);
  const double ownUs = logAndAnswer(*inOwn);
  std::printf(
      "%zu carriers, one log line + one answer: one folder %.2f us, a folder each %.2f us\n",
      kFolderCarriers, oneUs, ownUs);
  verdict("folders: a folder each / one folder", ownUs / oneUs);

  // --- keys ---
  constexpr std::size_t kKeys = 140'000;
  std::vector<std::string> colliding;
  std::vector<std::string> spread;
  for (std::size_t i = 0; i < kKeys; ++i) {
    colliding.push_back("file://" + shapedPath(i, true));
    spread.push_back("file://" + shapedPath(i, false));
  }
  const auto openAll = [](const std::vector<std::string> &uris) {
    std::vector<double> samples;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      auto documents = documentsWith(uris);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                        static_cast<double>(uris.size()));
    }
    return median(samples);
  };
  const double openColliding = openAll(colliding);
  const double openSpread = openAll(spread);
  std::printf("%zu carriers opened: colliding paths %.3f us each, spread paths %.3f us each\n",
              kKeys, openColliding, openSpread);
  verdict("keys: opening colliding / spread", openColliding / openSpread);

  // An answer with 200 paths shaped like the carriers but none of them one: each is looked up.
  const auto answerLike = [](bool collide) {
    json locations = json::array();
    for (std::size_t i = 0; i < 200; ++i) {
      locations.push_back({{"uri", "file://" + shapedPath(kKeys + 1000 + i, collide)},
                           {"range", {{"start", {{"line", 1}, {"character", 1}}}}}});
    }
    return json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", locations}}.dump();
  };
  const kestal::framing::Frame collidingAnswer = frameOf(answerLike(true));
  const kestal::framing::Frame spreadAnswer = frameOf(answerLike(false));
  const auto withColliding = documentsWith(colliding);
  const auto withSpread = documentsWith(spread);
  const auto perAnswer = [](const Documents &documents, const kestal::framing::Frame &frame) {
    return timed(9, 200, [&] {
      if (decideUnder(documents, frame, "textDocument/references") !=
          EgressOutcome::Action::Forward) {
        std::fprintf(stderr, "carrier_cost_bench: an answer about no carrier was held\n");
        std::exit(1);
      }
    });
  };
  const double answerColliding = perAnswer(*withColliding, collidingAnswer);
  const double answerSpread = perAnswer(*withSpread, spreadAnswer);
  std::printf("answer with 200 carrier-shaped paths: colliding %.2f us, spread %.2f us\n",
              answerColliding, answerSpread);
  verdict("keys: an answer against colliding / spread", answerColliding / answerSpread);
  // Figures, not a test: a missed target is printed, never failed.
  (void)met;
  return 0;
}

} // namespace

int main() { return run(); }
