// Shared by the egress tests: frames from bodies, and tables of tsgo messages with the outcome
// decide() must give each.
#pragma once

#include "tsgo_api/egress/egress.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::egress::cases {

using Action = EgressOutcome::Action;
using nlohmann::json;

// Test input helper: a body behind a plain header.
inline std::string framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline framing::Frame frameOf(std::string_view body) {
  framing::FrameReader reader;
  reader.append(framed(body));
  auto read = reader.next();
  EXPECT_TRUE(read.ok() && read.value().has_value()) << body;
  return std::move(*std::move(read).value());
}

inline std::string_view actionName(Action action) {
  switch (action) {
  case Action::Forward:
    return "forward";
  case Action::Drop:
    return "drop";
  case Action::ForwardRewritten:
    return "forward rewritten";
  case Action::ForwardReplacement:
    return "forward replacement";
  case Action::AnswerTsgo:
    return "answer tsgo";
  }
  return "?";
}

struct Case {
  std::string_view name;
  std::vector<std::string> carriers;
  std::string body; // what tsgo wrote
  std::optional<std::string_view> method;
  Action want;
  std::string wantBody; // the new message's body, for the outcomes that carry one
};

// The editor's workspace folder for the tables: the carriers' folder /w is the user's own.
inline const EditorView kWorkspace =
    EditorView::fromUris(std::vector<std::string>{"file:///w"}, std::vector<std::string>{});

inline void check(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const framing::Frame frame = frameOf(c.body);
    const EgressOutcome outcome =
        decide(frame, c.method, CarrierKeySet::fromUris(c.carriers), kWorkspace);
    EXPECT_EQ(actionName(outcome.action()), actionName(c.want));
    if (c.want == Action::Forward || c.want == Action::Drop) {
      EXPECT_EQ(outcome.message(), "");
    } else {
      EXPECT_EQ(outcome.message(), framed(c.wantBody));
    }
  }
}

inline const std::vector<std::string> kCarrier = {"file:///w/c.ts"};
inline constexpr std::string_view kNullAnswer7 = R"({"id":7,"jsonrpc":"2.0","result":null})";

// A log message from tsgo with this text.
inline std::string logWith(const std::string &text) {
  return json{{"jsonrpc", "2.0"},
              {"method", "window/logMessage"},
              {"params", {{"message", text}, {"type", 3}}}}
      .dump();
}

} // namespace kestal::egress::cases
