#include "tsgo_api/relay/editor_pump.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"
#include "tsgo_api/relay/blocking_io.hpp"
#include "tsgo_api/relay/initialize_witness.hpp"

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestal::relay {

namespace {

constexpr std::string_view kCancelRequestMethod = "$/cancelRequest";
constexpr std::string_view kDidOpenMethod = "textDocument/didOpen";
constexpr std::string_view kDidCloseMethod = "textDocument/didClose";
constexpr trace::Route kTraceRoute = trace::Route::of(trace::Direction::EditorToTsgo);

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

} // namespace

EditorPump::~EditorPump() {
  stopped_->set(true);
  stopped_.reset();
  toTsgo_.reset();
}

asio::awaitable<void> EditorPump::run() {
  if (co_await pump() != End::InputEnded)
    co_return;
  stopped_->set(true);
  // tsgo sees the end of its input once everything the editor sent before is written, even
  // while the control side still holds producers: the shim is stopping, and tsgo may exit on
  // its own within the grace period instead of being killed.
  auto marked = co_await toTsgo_.send(std::string(kEndOfEditorInput));
  (void)marked; // refused only when the writer is gone already
}

asio::awaitable<EditorPump::End> EditorPump::pump() {
  framing::FrameReader reader;
  const std::unique_ptr<ChunkReader> input = ChunkReader::start(blocking_, editorIn_);
  for (;;) {
    std::optional<ChunkRead> chunk = co_await input->next();
    if (!chunk)
      co_return End::Aborted;
    if (chunk->error != 0 || chunk->bytes.empty())
      co_return End::InputEnded;
    reader.append(chunk->bytes);
    for (;;) {
      auto read = trace::nextFrame(reader, state_->tracer(), kTraceRoute);
      if (!read.ok())
        co_return End::InputEnded; // the editor's stream is out of step for good
      if (!read.value())
        break;
      auto sent = co_await forward(std::move(*read.value()));
      if (!sent.ok())
        co_return sent.error() == support::QueueError::Cancelled ? End::Aborted : End::QueueClosed;
    }
  }
}

asio::awaitable<support::Result<support::Unit, support::QueueError>>
EditorPump::forward(framing::Frame frame) {
  trace::TrafficTrace *const tracer = state_->tracer();
  if (frame.hasReservedId()) {
    if (tracer)
      tracer->received(kTraceRoute, trace::Action::Dropped, frame);
    co_return support::Unit{};
  }
  if (auto observation = observeInitialize(frame))
    state_->initializeObservation.record(std::move(*observation));
  if (frame.method() == kDidOpenMethod || frame.method() == kDidCloseMethod) {
    if (auto uri = documentUri(frame)) {
      if (frame.method() == kDidOpenMethod)
        state_->editorDocuments.open(std::string(*uri));
      else
        state_->editorDocuments.close(*uri);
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
  if (!co_await state_->tsgoBacklog.room())
    co_return support::Err{support::QueueError::Cancelled};
  co_return co_await sendCounted(toTsgo_, state_->tsgoBacklog, std::move(frame).takeBytes());
}

} // namespace kestal::relay
