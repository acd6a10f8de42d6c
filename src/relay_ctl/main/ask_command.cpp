// ask METHOD --file PATH [--as PATH] [flags]: opens the text as a hidden carrier standing for
// the workspace file --as, asks tsgo one feature question about it, prints the answer with the
// carrier's URI written as the user's own, and closes the carrier.
#include "relay_ctl/main/ask_request.hpp"
#include "relay_ctl/main/commands.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

// The command line as parsed; addAskCommand binds the options to these members.
struct AskOptions {
  std::string method;
  std::string file;
  // Empty means that the text stands for --file itself.
  std::string as;
  // Empty means that the placement rule chooses the URI.
  std::string uri;
  // Empty leaves the choice to openCarrier, which goes by the file name's ending.
  std::string languageId;
  bool raw = false;
  AskFlags flags;
};

rc::Result<std::string> readText(const std::string &file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  // Binary mode keeps the bytes as they are, so that positions are checked against the same text
  // that is sent.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return rc::Error(rc::Errc::InvalidArgument,
                     "cannot read " + file + ": " + std::strerror(errno));
  }
  // An empty file inserts no characters, which sets the failbit of `text`, yet str() still returns
  // the empty string.
  text << in.rdbuf();
  return text.str();
}

// Works on the path's text and leaves symbolic links unresolved: "/w/src/../a.ts/" becomes
// "/w/a.ts". The size test keeps "/" itself, and if the path cannot be made absolute it is
// returned as given.
std::string absoluteNormal(const std::string &path) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(path, ec).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return ec ? path : out;
}

// tsgo's own refusal, unwrapped from the shim's `feature request failed: Transport("…")`.
std::string explain(const rc::Error &e, std::string_view method) {
  constexpr std::string_view kPrefix = "feature request failed: Transport(\"";
  const std::string &m = e.message();
  // Errors of another code or form are shown with their message unchanged.
  if (e.code() != rc::Errc::OperationFailed || !m.starts_with(kPrefix) || !m.ends_with("\")")) {
    return m;
  }
  std::string inner;
  const std::string_view quoted(m.data() + kPrefix.size(), m.size() - kPrefix.size() - 2);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // Drops the escaping backslash and keeps the character after it, so \" becomes a plain quote.
    // A backslash at the very end has nothing to escape and is kept.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      ++i;
    }
    inner += quoted[i];
  }
  return "tsgo answered " + std::string(method) + " with an error: " + inner;
}

// The completion item labelled `label` at the position in `params`, resolved.
rc::Result<Json> resolveByLabel(rc::Session &s, const Json &params, const std::string &label) {
  rc::Result<Json> completion = s.featureRequest(rc::FeatureMethod::Completion, params);
  if (!completion) {
    return completion;
  }
  if (const Json *items = completionItems(completion.value())) {
    for (const Json &item : *items) {
      // An item without a label compares as null and so matches no string. If several items share
      // the label, the first one is resolved; --params can name another in full.
      if (item.is_object() && item.value("label", Json()) == label) {
        return s.featureRequest(rc::FeatureMethod::CompletionResolve, item);
      }
    }
  }
  // `params` is const, so [] cannot add what is missing: the position, with its line and
  // character, must already be there.
  const Json &at = params["position"];
  return rc::Error(rc::Errc::InvalidArgument,
                   "no completion item labelled " + Output::compact(Json(label)) + " at " +
                       Output::compact(at["line"]) + ":" + Output::compact(at["character"]));
}

// Sends the question, with up to one preparatory request before it. Resolving by label first asks
// for completions, and a code action without a context first asks for diagnostics; if that first
// request fails, its error is returned as the answer.
rc::Result<Json> request(rc::Session &s, const AskMethod &method, const AskOptions &ask,
                         Json params, const std::string &carrierUri) {
  const bool resolve = method.method == rc::FeatureMethod::CompletionResolve;
  if (resolve && !ask.flags.params.empty()) {
    return s.featureRequest(method.method, params); // the item as given
  }
  // Set after the flags and --params were merged, so the question concerns the carrier even if the
  // user's params name another document.
  params["textDocument"] = {{"uri", carrierUri}};
  if (resolve) {
    // `label` is dereferenced without a test here, so it must be set whenever resolve is asked
    // without --params.
    return resolveByLabel(s, params, *ask.flags.label);
  }
  // Quick fixes answer the diagnostics they are given, so give those of the range.
  if (method.method == rc::FeatureMethod::CodeAction && !params.contains("context")) {
    // Skipped when --params brings its own context, which is then sent as it stands.
    rc::Result<Json> report =
        s.featureRequest(rc::FeatureMethod::Diagnostic, {{"textDocument", params["textDocument"]}});
    if (!report) {
      return report;
    }
    params["context"] = {{"diagnostics", diagnosticsIn(report.value(), params["range"])}};
  }
  return s.featureRequest(method.method, params);
}

// Runs one question from start to end and returns the exit status. Checks that need no shim come
// first, so a wrong method, bad params or a position outside the text end the command before it
// connects. After that it opens the carrier, asks, closes the carrier and only then prints.
int runAsk(const Context &ctx, const AskOptions &ask) {
  const std::optional<AskMethod> method = findAskMethod(ask.method);
  if (!method) {
    return ctx.out.fail(kUsage, "unknown method " + ask.method + "; ask knows " + askMethodNames());
  }
  rc::Result<Json> params = askParams(*method, ask.flags);
  if (!params) {
    return ctx.out.fail(kUsage, params.error().message());
  }
  const std::string as = ask.as.empty() ? ask.file : ask.as;
  // Standard input has no path from which a place in the workspace could be derived, so something
  // else must name one.
  if (ask.uri.empty() && as == "-") {
    return ctx.out.fail(kUsage,
                        "with --file - give --as (the workspace file it stands for) or --uri");
  }
  rc::Result<std::string> text = readText(ask.file);
  if (!text) {
    return ctx.fail(text.error());
  }
  if (auto outside =
          positionOutside(params.value(), text.value(), ask.file == "-" ? as : ask.file)) {
    return ctx.out.fail(kFailure, *outside);
  }
  // "-" gets this far only together with --uri. There is no file to choose a shim by then, so
  // connect receives no target.
  const std::optional<std::string> target =
      as == "-" ? std::nullopt : std::optional<std::string>(absoluteNormal(as));
  rc::Result<rc::Session> s = ctx.connect(target);
  if (!s) {
    return ctx.fail(s.error());
  }
  rc::CarrierSpec spec;
  spec.text = std::move(text).value();
  spec.languageId = ask.languageId;
  if (ask.uri.empty()) {
    // Passed on as the user wrote it; openCarrier resolves it against the workspace roots.
    spec.standsFor = as;
  } else {
    spec.uri = ask.uri;
  }
  rc::Result<rc::Carrier> carrier = s->openCarrier(spec);
  if (!carrier) {
    return ctx.fail(carrier.error());
  }
  // Kept for both the request and the rewriting of the answer, which happens after the carrier is
  // closed.
  const std::string carrierUri = carrier->uri();
  rc::Result<Json> answer = request(s.value(), *method, ask, std::move(params).value(), carrierUri);
  if (!answer) {
    return ctx.out.fail(kFailure, explain(answer.error(), method->name));
  }
  // A failed close fails the command, and the answer is then not printed.
  if (rc::Result<void> closed = carrier->close(); !closed) {
    return ctx.fail(closed.error());
  }
  Json shown = std::move(answer).value();
  // A carrier at a URI of the user's own choosing stands for no file unless --as names one.
  const bool standsForFile = ask.uri.empty() || !ask.as.empty();
  if (!ask.raw && target && standsForFile) {
    // The replacement is built from the user's own path with links unresolved, although placement
    // follows them, so the answer shows the file under the name the user gave.
    shown = rewriteCarrierUris(shown, carrierUri, rc::fileUri(*target));
  }
  if (ctx.out.json()) {
    ctx.out.line(shown);
  } else {
    ctx.out.pretty(shown);
  }
  return kOk;
}

} // namespace

void addAskCommand(CLI::App &app, Context &ctx) {
  // Parsing happens after this function has returned, and the options write into this object. The
  // callback's copy of the pointer keeps it alive until then.
  auto ask = std::make_shared<AskOptions>();
  CLI::App *cmd = app.add_subcommand(
      "ask", "Ask tsgo a feature question about a file's text, opened as a hidden carrier");
  cmd->add_option("METHOD", ask->method, "The feature method (see the list below)")->required();
  cmd->add_option("--file", ask->file, "The text to open (- for standard input)")->required();
  cmd->add_option("--as", ask->as,
                  "The workspace file the text stands for (default: --file); it also picks the "
                  "shim whose workspace holds it");
  CLI::Option *line = cmd->add_option("--line", ask->flags.line, "0-based line of the position");
  CLI::Option *character = cmd->add_option("--character", ask->flags.character,
                                           "0-based UTF-16 character of the position");
  // Declared in both directions, so that either flag without the other is refused during parsing.
  // The end of the range below is paired in the same way.
  line->needs(character);
  character->needs(line);
  CLI::Option *endLine =
      cmd->add_option("--end-line", ask->flags.endLine, "0-based line where the range ends");
  CLI::Option *endCharacter = cmd->add_option("--end-character", ask->flags.endCharacter,
                                              "0-based UTF-16 character where the range ends");
  endLine->needs(endCharacter);
  endCharacter->needs(endLine);
  cmd->add_option("--new-name", ask->flags.newName, "rename: the new name");
  cmd->add_flag("--include-declaration", ask->flags.includeDeclaration,
                "references: count the declaration too");
  cmd->add_option("--label", ask->flags.label,
                  "completionItem/resolve: the label of the completion item at the position");
  cmd->add_option("--params", ask->flags.params,
                  "Params of the request, a JSON object whose members override those the flags "
                  "make (for completionItem/resolve: the item)");
  cmd->add_option("--uri", ask->uri, "Use this carrier URI instead of the placement rule");
  cmd->add_option("--language-id", ask->languageId,
                  "languageId of the carrier (default: from the file name)");
  cmd->add_flag("--raw", ask->raw,
                "Print tsgo's answer unchanged, with the carrier's own URIs in it");
  cmd->footer("Methods (LSP names without \"textDocument/\" work as well) and what each needs:\n" +
              askMethodTable() +
              "A position outside the text fails (status 1); a missing flag is a usage error "
              "(status 2).");
  // `ctx` is captured by reference and must outlive the parse; the exit status is handed back
  // through it.
  cmd->callback([&ctx, ask] { ctx.status = runAsk(ctx, *ask); });
}

} // namespace kestal::relay_ctl
