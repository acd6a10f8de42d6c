// A scripted relay for the control server's tests and fuzz target: each operation answers as
// told (a value, an error, or never, until it is abandoned), and every call is recorded as a
// short line. `stopped` and the initialize witness are watched values the test sets.
//
// Threads: answers are set before the connection starts; calls, stop() and the witness are
// safe from any thread.
#pragma once

#include "support/result.hpp"
#include "support/sleep.hpp"
#include "support/watched.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestal::control::testing {

using relay::InitializeWitness;
using relay::RelayPort;

// An operation that never answers: it waits until it is abandoned.
struct Hang {};

template <class T> using Answer = std::variant<T, framing::TsgoError, Hang>;

class FakeRelay final : public RelayPort {
public:
  using json = nlohmann::json;
  using Unit = support::Unit;

  Answer<json> feature = json(nullptr);
  Answer<json> apiSession = json::object();
  Answer<Unit> didOpen = Unit{};
  Answer<Unit> didChange = Unit{};
  Answer<Unit> didClose = Unit{};
  Answer<Unit> barrier = Unit{};
  // The relay's documents table, real: tests open editor documents in it or bound it.
  std::shared_ptr<relay::Documents> documentTable = relay::Documents::create();

  FakeRelay() : stopped_(support::makeWatched(false)), witness_(support::makeWatched(Witness{})) {}

  void stop() const { stopped_.setter.set(true); }
  void publishWitness(InitializeWitness witness) const { witness_.setter.set(std::move(witness)); }
  // The witness can no longer come: the relay ended without one.
  void endWitness() { witness_.setter.reset(); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  asio::awaitable<framing::Result<json>> featureRequest(relay::FeatureMethod method,
                                                        json params) const override {
    record("featureRequest " + std::string(relay::featureMethodName(method)) + " " +
           framing::writeJson(params));
    return answer(feature);
  }
  asio::awaitable<framing::Result<json>> apiSessionRequest() const override {
    record("apiSessionRequest");
    return answer(apiSession);
  }
  relay::Documents &documents() const override { return *documentTable; }
  asio::awaitable<framing::Result<Unit>> carrierDidOpen(std::string uri, std::string languageId,
                                                        std::int64_t version,
                                                        std::string text) const override {
    record("didOpen " + uri + " " + languageId + " " + std::to_string(version) + " " + text);
    return answer(didOpen);
  }
  asio::awaitable<framing::Result<Unit>> carrierDidChange(std::string uri, std::int64_t version,
                                                          std::string text) const override {
    record("didChange " + uri + " " + std::to_string(version) + " " + text);
    return answer(didChange);
  }
  asio::awaitable<framing::Result<Unit>> carrierDidClose(std::string uri) const override {
    record("didClose " + uri);
    return answer(didClose);
  }
  asio::awaitable<framing::Result<Unit>> carrierSyncBarrier(std::string uri) const override {
    record("barrier " + uri);
    return answer(barrier);
  }
  bool stopped() const override { return stopped_.watched.get(); }
  asio::awaitable<void> waitStopped() const override { return waitStoppedOn(stopped_.watched); }
  std::optional<InitializeWitness> witness() const override { return witness_.watched.get(); }
  asio::awaitable<std::optional<InitializeWitness>> waitWitness() const override {
    return waitWitnessOn(witness_.watched);
  }

private:
  using Witness = std::optional<InitializeWitness>;

  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  template <class T> static asio::awaitable<framing::Result<T>> answer(Answer<T> scripted) {
    if (auto *value = std::get_if<T>(&scripted)) {
      co_return *value;
    }
    if (auto *error = std::get_if<framing::TsgoError>(&scripted)) {
      co_return framing::Err{*error};
    }
    // Returns early once abandoned; what it returns then is never looked at.
    co_await support::sleepFor(std::chrono::hours(1));
    co_return framing::Err{framing::TsgoError::closed()};
  }

  static asio::awaitable<void> waitStoppedOn(support::Watched<bool> stopped) {
    auto isTrue = [](bool value) { return value; };
    auto outcome = co_await stopped.waitUntil(isTrue);
    (void)outcome;
  }

  static asio::awaitable<Witness> waitWitnessOn(support::Watched<Witness> witness) {
    auto present = [](const Witness &value) { return value.has_value(); };
    auto outcome = co_await witness.waitUntil(present);
    if (!outcome.ok()) {
      co_return std::nullopt;
    }
    co_return std::move(outcome).value();
  }

  support::WatchedPair<bool> stopped_;
  support::WatchedPair<Witness> witness_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_; // GUARDED_BY(mutex_)
};

} // namespace kestal::control::testing
