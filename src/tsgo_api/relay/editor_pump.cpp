#include "tsgo_api/relay/editor_pump.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"
#include "tsgo_api/relay/initialize_witness.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::relay {

namespace {

constexpr std::string_view kCancelRequestMethod = "$/cancelRequest";
constexpr trace::Route kTraceRoute = trace::Route::of(trace::Direction::EditorToTsgo);
// A read takes whatever the editor has written so far, up to a pipe's default capacity, or for a
// body already announced as much as is missing.
constexpr std::size_t kSmallestEditorRead = std::size_t{64} << 10;
constexpr std::size_t kLargestEditorRead = std::size_t{1} << 20;

// "params"."textDocument"."uri" of a didOpen or didClose, when it is a string.
std::optional<std::string_view> documentUri(const framing::Frame &frame) {
  auto params = frame.member("params");
  std::string_view uri;
  if (!params || params->at_key("textDocument").at_key("uri").get(uri) != simdjson::SUCCESS)
    return std::nullopt;
  return uri;
}

// The id key of "params"."id" of a cancel notification; none when that id is absent or null.
std::optional<std::string> cancelledIdKey(const framing::Frame &frame) {
  auto params = frame.member("params");
  simdjson::dom::object object;
  if (!params || params->get(object) != simdjson::SUCCESS)
    return std::nullopt;
  std::optional<simdjson::dom::element> id;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == "id")
      id = field.value; // the last one, as the parsed value keeps it
  }
  if (!id || id->is_null())
    return std::nullopt;
  return framing::idKey(framing::toJson(*id));
}

// The workspace folders and root of an initialize, as URIs.
std::vector<std::string> rootUris(const InitializeObservation &observed) {
  std::vector<std::string> roots;
  if (observed.rootUri)
    roots.push_back(*observed.rootUri);
  if (observed.workspaceFolders && observed.workspaceFolders->is_array()) {
    for (const nlohmann::json &folder : *observed.workspaceFolders) {
      if (folder.is_object() && folder.contains("uri") && folder["uri"].is_string())
        roots.push_back(folder["uri"].get<std::string>());
    }
  }
  return roots;
}

} // namespace

bool EditorPump::closeTakenCarrier(const std::string &uri) {
  nlohmann::json textDocument = nlohmann::json::object();
  textDocument["uri"] = uri;
  nlohmann::json params = nlohmann::json::object();
  params["textDocument"] = std::move(textDocument);
  const nlohmann::json notification =
      framing::makeNotification(framing::kDidCloseMethod, std::move(params));
  if (trace::TrafficTrace *const tracer = state_->tracer())
    tracer->composed(trace::Route::of(trace::Direction::ShimToTsgo), trace::Action::Forwarded,
                     notification);
  return toTsgo_->sendWaiting(framing::writeFrame(notification), TsgoWriteQueue::Budget::Respect)
      .ok();
}

EditorPump::~EditorPump() {
  stopped_->set(true);
  stopped_.reset();
  toTsgo_.reset();
}

void EditorPump::run() {
  if (pump() != End::InputEnded)
    return;
  stopped_->set(true);
  // tsgo sees the end of its input once everything the editor sent before is written, even
  // while the control side still holds producers: the shim is stopping, and tsgo may exit on
  // its own within the grace period instead of being killed.
  toTsgo_->endInput();
}

EditorPump::End EditorPump::pump() {
  framing::FrameReader reader;
  for (;;) {
    // Reads sized like the ServeLoop's: a large frame the header announced comes in few reads.
    const std::size_t want =
        std::clamp(reader.missingBytes(), kSmallestEditorRead, kLargestEditorRead);
    const ReadOutcome read = readSome(editorIn_, reader.prepare(want).first(want), *stop_);
    if (read.error == ECANCELED)
      return End::Stopped;
    if (read.error != 0 || read.bytes == 0)
      return End::InputEnded;
    reader.commit(read.bytes);
    for (;;) {
      auto next = trace::nextFrame(reader, state_->tracer(), kTraceRoute);
      if (!next.ok())
        return End::InputEnded; // the editor's stream is out of step for good
      if (!next.value())
        break;
      framing::Frame frame = std::move(*next.value());
      const bool sent = forward(frame);
      reader.recycle(std::move(frame));
      if (!sent)
        return stop_->triggered() ? End::Stopped : End::QueueClosed;
    }
  }
}

bool EditorPump::forward(framing::Frame &frame) {
  trace::TrafficTrace *const tracer = state_->tracer();
  if (frame.hasReservedId()) {
    if (tracer)
      tracer->received(kTraceRoute, trace::Action::Dropped, frame);
    return true;
  }
  if (auto observation = observeInitialize(frame)) {
    state_->documents->setRoots(rootUris(*observation));
    state_->initializeObservation.record(std::move(*observation));
  }
  if (frame.method() == framing::kDidOpenMethod || frame.method() == framing::kDidCloseMethod) {
    if (auto uri = documentUri(frame)) {
      if (frame.method() == framing::kDidCloseMethod) {
        state_->documents->editorClosed(*uri);
      } else if (auto taken = state_->documents->editorOpened(*uri)) {
        // tsgo must close the carrier before it opens the editor's document of the same file.
        if (!closeTakenCarrier(taken->uri))
          return false;
      }
    }
  }
  if (frame.method() == kCancelRequestMethod) {
    if (auto key = cancelledIdKey(frame))
      state_->editorRequestMethods.take(*key);
  }
  if (frame.kind() == framing::MessageKind::Request)
    state_->editorRequestMethods.insert(*frame.idKey(), std::string(*frame.method()));
  if (tracer)
    tracer->received(kTraceRoute, trace::Action::Forwarded, frame);
  return toTsgo_->sendWaiting(std::move(frame).takeBytes(), TsgoWriteQueue::Budget::Respect).ok();
}

} // namespace kestal::relay
