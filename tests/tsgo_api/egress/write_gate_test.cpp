/*
 * Checks WriteGate::admits, which answers from a method name, a message kind and a writer. Both
 * tests walk a table of literal rows and ask the gate once per row, with the writer held fixed:
 * the carrier operations in the first, the other writers in the second. Read side by side, the
 * tables show which pairs depend on the writer, so a change to what the gate admits may need rows
 * in both.
 */
#include "tsgo_api/egress/write_gate.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kestal::egress {
namespace {

using namespace std::string_view_literals;
using Kind = WriteGate::Kind;
using Writer = WriteGate::Writer;

// Name and kind must match together: textDocument/didOpen passes as a notification and fails as a
// request, textDocument/diagnostic the other way round.
TEST(WriteGate, AdmitsExactlyTheListedPairs) {
  struct Case {
    std::string_view name;
    std::string_view method;
    Kind kind;
    bool want;
  };
  // The near misses fail if the gate starts to fold case, trim spaces or compare prefixes. The sv
  // suffix on the NUL row keeps the final zero byte in the view; a plain literal would end before
  // it and equal the admitted name.
  const Case cases[] = {
      {"didOpen notification", "textDocument/didOpen", Kind::Notification, true},
      {"didChange notification", "textDocument/didChange", Kind::Notification, true},
      {"didClose notification", "textDocument/didClose", Kind::Notification, true},
      {"diagnostic request", "textDocument/diagnostic", Kind::Request, true},
      {"api session request", "custom/initializeAPISession", Kind::Request, true},

      {"didOpen as request", "textDocument/didOpen", Kind::Request, false},
      {"didChange as request", "textDocument/didChange", Kind::Request, false},
      {"didClose as request", "textDocument/didClose", Kind::Request, false},
      {"diagnostic as notification", "textDocument/diagnostic", Kind::Notification, false},
      {"api session as notification", "custom/initializeAPISession", Kind::Notification, false},

      {"lower-case d in document", "textdocument/didChange", Kind::Notification, false},
      {"trailing space", "textDocument/didChange ", Kind::Notification, false},
      {"leading space", " textDocument/didChange", Kind::Notification, false},
      {"trailing NUL byte", "textDocument/didChange\0"sv, Kind::Notification, false},
      {"prefix of a listed name", "textDocument/didChang", Kind::Notification, false},
      {"Api in place of API", "custom/initializeApiSession", Kind::Request, false},
      {"upper-case method", "TEXTDOCUMENT/DIAGNOSTIC", Kind::Request, false},
      // The feature requests a companion may ask, as requests only.
      {"hover request", "textDocument/hover", Kind::Request, true},
      {"semantic tokens request", "textDocument/semanticTokens/full", Kind::Request, true},
      {"resolve request", "completionItem/resolve", Kind::Request, true},
      {"hover as notification", "textDocument/hover", Kind::Notification, false},
      {"a request no companion may ask", "textDocument/formatting", Kind::Request, false},
      {"semantic tokens delta", "textDocument/semanticTokens/full/delta", Kind::Request, false},
      {"other notification", "textDocument/didSave", Kind::Notification, false},
      {"control method", "kestal/carrierDidOpenSynced", Kind::Request, false},
      {"empty name as request", "", Kind::Request, false},
      {"empty name as notification", "", Kind::Notification, false},
  };
  for (const Case &c : cases) {
    // Names the row in a failure message, since EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteGate::admits(c.method, c.kind, Writer::CarrierOperation), c.want);
  }
}

TEST(WriteGate, AdmitsDidOpenAndDidCloseOnlyFromTheCarrierOperations) {
  struct Case {
    std::string_view method;
    Kind kind;
    bool want;
  };
  // With the other writer didOpen and didClose turn to false, while didChange, diagnostic, the
  // session request and hover stay true. formatting is refused for both writers.
  const Case cases[] = {
      {"textDocument/didOpen", Kind::Notification, false},
      {"textDocument/didChange", Kind::Notification, true},
      {"textDocument/didClose", Kind::Notification, false},
      {"textDocument/diagnostic", Kind::Request, true},
      {"custom/initializeAPISession", Kind::Request, true},
      {"textDocument/hover", Kind::Request, true},
      {"textDocument/formatting", Kind::Request, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(WriteGate::admits(c.method, c.kind, Writer::Other), c.want);
  }
}

} // namespace
} // namespace kestal::egress
