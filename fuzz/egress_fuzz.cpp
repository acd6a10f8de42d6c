// Random tsgo messages and carrier sets against the egress decision. Input layout: one byte picks
// carriers from a pool (bit 7: also take the text up to the first line feed as a carrier URI),
// one byte picks the remembered method (low 3 bits) and the editor's workspace folders and open
// documents (the other bits), the rest is the message body. Checks, with a judge that reads the
// bytes itself (repeated members included): nothing that goes to the editor names a carrier (a
// substitute answer may only repeat the editor's own id), log and progress messages naming a
// carrier, a carrier's folder or a shim id stay back, and a message that names none of them is
// forwarded as received.
#include "../tests/tsgo_api/egress/mention_checker.hpp"
#include "tsgo_api/egress/egress.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestal;
using nlohmann::json;
using Action = egress::EgressOutcome::Action;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

const char *const kCarrierPool[] = {
    "file:///w/c.ts",          "file:///C:/Proj/Src/x.ts", "file://server/share/y.ts",
    "file:///home/u/d%20e.ts", "file://localhost/w/a",     "file:///w/sub/carrier-long-name.tsx",
    "C:\\w\\backslash.ts"};

const char *const kRoots[] = {"file:///w", "file:///C:/Proj/", "file://server/share"};
const char *const kOpenDocuments[] = {"file:///w/sub/open.ts", "file:///c%3A/Proj/Src/b.ts"};

const char *const kMethods[] = {nullptr,
                                "textDocument/hover",
                                "textDocument/definition",
                                "textDocument/rename",
                                "completionItem/resolve",
                                "textDocument/diagnostic",
                                "textDocument/completion",
                                "workspace/symbol"};

bool isLogMethod(const json &message) {
  if (!message.is_object()) {
    return false;
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return false;
  }
  const auto &name = method->get_ref<const std::string &>();
  return name == "$/logTrace" || name == "window/logTrace" || name == "window/logMessage" ||
         name == "window/showMessage" || name == "$/progress";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
  std::vector<std::string> carriers;
  for (std::size_t i = 0; i < std::size(kCarrierPool); ++i) {
    if (data[0] & (1u << i)) {
      carriers.emplace_back(kCarrierPool[i]);
    }
  }
  if (data[0] & 0x80) {
    const std::size_t line = rest.find('\n');
    if (line == std::string_view::npos) {
      return 0;
    }
    carriers.emplace_back(rest.substr(0, line));
    rest.remove_prefix(line + 1);
  }
  const char *methodName = kMethods[data[1] % std::size(kMethods)];
  std::vector<std::string> roots;
  std::vector<std::string> rootKeys;
  for (std::size_t i = 0; i < std::size(kRoots); ++i) {
    if (data[1] & (8u << i)) {
      roots.emplace_back(kRoots[i]);
      std::string key = uri::carrierKey(kRoots[i]);
      while (!key.empty() && key.back() == '/') {
        key.pop_back();
      }
      rootKeys.push_back(key);
    }
  }
  std::vector<std::string> documents;
  std::vector<std::string> documentKeys;
  for (std::size_t i = 0; i < std::size(kOpenDocuments); ++i) {
    if (data[1] & (64u << i)) {
      documents.emplace_back(kOpenDocuments[i]);
      documentKeys.push_back(uri::carrierKey(kOpenDocuments[i]));
    }
  }
  const std::optional<std::string_view> method =
      methodName ? std::optional<std::string_view>(methodName) : std::nullopt;

  framing::FrameReader reader;
  reader.append("Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n");
  reader.append(rest);
  auto read = reader.next();
  if (!read.ok() || !read.value()) {
    return 0;
  }
  const framing::Frame &frame = *read.value();
  const egress::EgressOutcome outcome =
      egress::decide(frame, method, egress::CarrierKeySet::fromUris(carriers),
                     egress::EditorView::fromUris(roots, documents));

  const std::set<std::string> keys = egress::checker::keysOf(carriers);
  const auto tokens = egress::checker::stringTokens(rest);
  CHECK(tokens.has_value()); // the judge reads every body the frame reader accepts
  const json value = json::parse(rest, nullptr, false);
  CHECK(!value.is_discarded());
  const bool exact = egress::checker::tokensExactMention(*tokens, keys);
  const bool text = isLogMethod(value) &&
                    (egress::checker::tokensTextMention(*tokens, keys) ||
                     egress::checker::tokensReservedIdMention(*tokens) ||
                     egress::checker::tokensFolderMention(
                         *tokens, egress::checker::folderForms(keys, rootKeys, documentKeys)));

  CHECK((outcome.action() == Action::Forward) == (!exact && !text));
  switch (outcome.action()) {
  case Action::Forward:
  case Action::Drop:
    CHECK(outcome.message().empty());
    break;
  case Action::AnswerTsgo:
  case Action::ForwardRewritten:
  case Action::ForwardReplacement: {
    const auto body = egress::checker::frameBody(outcome.message());
    CHECK(body.has_value());
    json sent = json::parse(*body, nullptr, false);
    // A rewritten answer is a copy of tsgo's, whatever members that has.
    CHECK(sent.is_object() && sent.contains("id") &&
          (outcome.action() == Action::ForwardRewritten || sent["jsonrpc"] == "2.0"));
    CHECK(value.is_object());
    const auto id = value.find("id");
    CHECK(id != value.end() && !id->is_null() && sent["id"] == *id);
    if (outcome.action() == Action::AnswerTsgo) {
      CHECK(value.contains("method"));
      break;
    }
    CHECK(!value.contains("method") && !text);
    // The id is the editor's own; nothing else may name a carrier.
    sent.erase("id");
    CHECK(!egress::checker::valueExactMention(sent, keys));
    if (outcome.action() == Action::ForwardReplacement) {
      CHECK(method.has_value());
    }
    break;
  }
  }
  return 0;
}
