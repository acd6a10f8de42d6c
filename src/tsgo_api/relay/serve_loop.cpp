#include "tsgo_api/relay/serve_loop.hpp"

#include "tsgo_api/egress/egress.hpp"
#include "tsgo_api/relay/initialize_witness.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace kestal::relay {

namespace {

constexpr trace::Route kToEditor = trace::Route::of(trace::Direction::TsgoToEditor);
constexpr trace::Route kToShim = trace::Route::of(trace::Direction::TsgoToShim);

// The trace's name for what the egress rules decided.
trace::Action traceAction(egress::EgressOutcome::Action action) {
  switch (action) {
  case egress::EgressOutcome::Action::Forward:
    return trace::Action::Forwarded;
  case egress::EgressOutcome::Action::Drop:
    return trace::Action::Dropped;
  case egress::EgressOutcome::Action::ForwardRewritten:
    return trace::Action::Rewritten;
  case egress::EgressOutcome::Action::ForwardReplacement:
    return trace::Action::Replaced;
  case egress::EgressOutcome::Action::AnswerTsgo:
    return trace::Action::Answered;
  }
  return trace::Action::Forwarded;
}

// A pipe's default capacity: one read takes whatever tsgo has written so far, so an answer of
// some kilobytes arrives in one read instead of waking the loop once per 8 KiB.
constexpr std::size_t kSmallestTsgoRead = std::size_t{64} << 10;
constexpr std::size_t kLargestTsgoRead = std::size_t{1} << 20;

// The one place where tsgo's messages meet the egress rules, under the documents' lock, which is
// held for the decision alone.
egress::EgressOutcome egressFor(const framing::Frame &message,
                                std::optional<std::string_view> rememberedMethod,
                                const RelayState &state, egress::WithheldProgress &progress) {
  return state.documents->read(
      [&](const egress::CarrierKeySet &keys, const egress::CarrierFolderIndex &folders) {
        return egress::decide(message, rememberedMethod, keys, folders, &progress);
      });
}

} // namespace

ServeLoop::~ServeLoop() {
  // Dropping the slots fails their waiters with Closed.
  state_->pendingRequests.closeAndTakeAll();
  stopped_->set(true);
  stopped_.reset();
  outputDone_.set(true);
  toTsgo_.reset();
  witness_.reset();
}

void ServeLoop::run() {
  editorOutMode_ = writeModeOf(editorOut_);
  framing::FrameReader reader;
  for (;;) {
    // A body already announced is read in reads as large as what is missing (a pipe hands over
    // at most its capacity per read), into room made for all of it at once.
    const std::size_t want = std::clamp(reader.missingBytes(), kSmallestTsgoRead, kLargestTsgoRead);
    const ReadOutcome read = readSome(tsgoStdout_.get(), reader.prepare(want).first(want), *stop_);
    if (read.error != 0 || read.bytes == 0)
      return;
    reader.commit(read.bytes);
    for (;;) {
      auto next = trace::nextFrame(reader, state_->tracer(), kToEditor);
      if (!next.ok())
        return;
      if (!next.value())
        break;
      framing::Frame frame = std::move(*next.value());
      const bool goOn = handle(frame);
      reader.recycle(std::move(frame));
      if (!goOn)
        return;
    }
  }
}

bool ServeLoop::handle(const framing::Frame &frame) {
  trace::TrafficTrace *const tracer = state_->tracer();
  std::optional<std::string> remembered;
  if (frame.kind() == framing::MessageKind::Response) {
    if (frame.hasReservedId()) {
      // An answer to a request of the shim's own: its caller's, or nobody's. Never the editor's.
      auto slot = state_->pendingRequests.take(*frame.idText());
      if (tracer)
        tracer->received(kToShim, slot ? trace::Action::Forwarded : trace::Action::Dropped, frame);
      if (slot)
        slot->send(frame.toJson());
      return true;
    }
    remembered = state_->editorRequestMethods.take(*frame.idKey());
    if (remembered == kInitializeMethod)
      publishWitness(frame);
  } else if (frame.kind() == framing::MessageKind::Request && frame.hasReservedId()) {
    std::string answer = egress::shimAnswer(frame);
    if (tracer)
      tracer->received(kToShim, trace::Action::Answered, frame, answer);
    answerTsgo(std::move(answer));
    return true;
  }

  egress::EgressOutcome outcome = egressFor(frame, remembered, *state_, withheldProgress_);
  if (tracer)
    tracer->received(kToEditor, traceAction(outcome.action()), frame, outcome.message());
  switch (outcome.action()) {
  case egress::EgressOutcome::Action::Forward:
    return writeToEditor(frame.bytes());
  case egress::EgressOutcome::Action::Drop:
    return true;
  case egress::EgressOutcome::Action::ForwardRewritten:
  case egress::EgressOutcome::Action::ForwardReplacement:
    return writeToEditor(outcome.message());
  case egress::EgressOutcome::Action::AnswerTsgo:
    answerTsgo(std::move(outcome).takeMessage());
    return true;
  }
  return true;
}

bool ServeLoop::writeToEditor(std::string_view bytes) {
  // The write returns once every byte is out: that is the flush.
  return writeAll(editorOut_, bytes, editorOutMode_, *stop_) == 0;
}

void ServeLoop::answerTsgo(std::string frame) {
  // A closed queue loses this answer only; tsgo's input is gone anyway. The stop ends the loop
  // at its next read.
  const auto sent = toTsgo_->sendWaiting(std::move(frame), TsgoWriteQueue::Budget::Owed);
  (void)sent;
}

void ServeLoop::publishWitness(const framing::Frame &answer) {
  InitializeWitness witness = makeInitializeWitness(answer, state_->initializeObservation.copy());
  // The first answer wins; this loop is the only writer.
  witness_.update([&witness](std::optional<InitializeWitness> &current) {
    if (current)
      return false;
    current = std::move(witness);
    return true;
  });
}

} // namespace kestal::relay
