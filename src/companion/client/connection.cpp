/*
 * Speaks JSON-RPC with the shim over one socket. The typed methods go through call(), which sends
 * one frame and then reads messages until the reply with its own id turns up. Notifications met on
 * the way pass through deliver(), which updates fatal and closedByShim before the handler or the
 * pending queue gets them. Errors that leave the byte stream unusable go through fail(), after
 * which call() refuses to send; a timeout or cancellation while reading leaves the connection
 * open.
 */
#include "companion/client/connection.hpp"

#include "companion/client/io.hpp"
#include "companion/client/replies.hpp"
#include "kestal/relay_client/carrier.hpp"
#include "support/os_error.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kestal::relay_client {

namespace {

namespace protocol = control::protocol;
using replies::FeatureAnswer;
using replies::OkReply;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kTsconfigName = "tsconfig.json";

Result<void> okOrError(Result<OkReply> r) {
  if (!r) {
    return std::move(r).error();
  }
  return {};
}

} // namespace

// For errors after which the stream cannot be used: the descriptor is released at once, and the
// closed flag makes later calls return Disconnected before they touch it.
Error Session::Connection::fail(Errc code, std::string message) {
  closed = true;
  fd.reset();
  return Error(code, std::move(message));
}

Result<void> Session::Connection::send(const std::string &bytes,
                                       std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process. MSG_DONTWAIT leaves the waiting to waitFd(), which is given the deadline
    // and the canceller.
    const ssize_t n =
        ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // With no byte sent yet, the error is returned and the connection stays open. If 100 of 300
      // bytes had gone out, the shim would take the start of the next request for the missing 200,
      // so the connection is closed.
      if (Result<void> ready = io::waitFd(fd.get(), POLLOUT, deadline, options.canceller); !ready) {
        // Half a frame went out: the stream cannot carry another request.
        return done == 0 ? std::move(ready).error()
                         : fail(ready.error().code(), ready.error().message());
      }
      continue;
    }
    return fail(Errc::Disconnected, "write to the shim: " + support::osErrorText(errno));
  }
  return {};
}

Result<nlohmann::json>
Session::Connection::receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered messages are handed out before the socket is polled, since one recv may bring
    // several and poll would not report those again.
    FrameChannel::Next next = channel.next();
    if (!next.error.empty()) {
      return fail(Errc::BadReply, "unreadable frame from the shim: " + next.error);
    }
    if (next.message) {
      return std::move(*next.message);
    }
    // On a timeout the bytes of a half-received frame stay in the channel, so a later receive()
    // carries on from there.
    if (Result<void> ready = io::waitFd(fd.get(), POLLIN, deadline, options.canceller); !ready) {
      return std::move(ready).error();
    }
    std::span<char> room = channel.prepare(kReadChunk);
    const ssize_t n = ::recv(fd.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      channel.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fail(Errc::Disconnected, "the shim closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Errc::Disconnected, "read from the shim: " + support::osErrorText(errno));
    }
  }
}

void Session::Connection::note(const Notification &notification) {
  if (notification.isFatal()) {
    fatal = notification;
  }
  if (notification.isCarrierClosed()) {
    const nlohmann::json &p = notification.params;
    // Params that are no object, or hold no string uri, are ignored: for a non-object both
    // iterators are p.end(), so the test fails before uri is read.
    if (const auto uri = p.is_object() ? p.find("uri") : p.end();
        uri != p.end() && uri->is_string()) {
      closedByShim.insert(uri->get<std::string>());
    }
  }
}

void Session::Connection::deliver(Notification notification) {
  // Noted first, so a handler that asks a Carrier whether it is open already sees the new state.
  note(notification);
  if (handler) {
    handler(notification);
  } else {
    pending.push_back(std::move(notification));
  }
}

Result<nlohmann::json> Session::Connection::call(std::string_view method,
                                                 const nlohmann::json &params) {
  if (closed) {
    return Error(Errc::Disconnected, "the session is closed");
  }
  // One deadline covers the send and the whole wait; notifications and late replies do not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Ids count up, so if call 7 times out and call 8 then reads the reply to 7, the ids differ,
  // that reply is dropped and the loop goes on waiting for 8.
  const std::int64_t id = nextId++;
  nlohmann::json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) {
    request["params"] = params;
  }
  if (Result<void> sent = send(FrameChannel::encode(request), deadline); !sent) {
    return std::move(sent).error();
  }
  for (;;) {
    Result<nlohmann::json> message = receive(deadline);
    if (!message) {
      Error e = std::move(message).error();
      if (e.code() == Errc::Timeout) {
        return Error(Errc::Timeout, std::string(method) + " got no reply within " +
                                        std::to_string(options.timeout.count()) + " ms");
      }
      return e;
    }
    replies::Incoming in = replies::classify(std::move(message).value());
    if (in.kind == replies::Incoming::Kind::Notification) {
      deliver(std::move(*in.notification));
      continue;
    }
    // A reply to an earlier call that timed out or was cancelled arrives late: not ours.
    if (in.kind == replies::Incoming::Kind::Reply && in.id == id) {
      return std::move(*in.outcome);
    }
  }
}

template <class Record>
Result<Record> Session::Connection::typedCall(std::string_view method,
                                              const nlohmann::json &params) {
  Result<nlohmann::json> r = call(method, params);
  if (!r) {
    return std::move(r).error();
  }
  return replies::decodeReply<Record>(method, std::move(r).value());
}

Result<HelloResult> Session::Connection::sayHello() {
  return typedCall<HelloResult>(protocol::kHello, {{"client", options.clientName},
                                                   {"nonce", ad.nonce},
                                                   {"protocol", protocol::kProtocolVersion}});
}

Result<Status> Session::Connection::status() {
  return typedCall<Status>(protocol::kStatus, nullptr);
}

Result<InitializeWitness> Session::Connection::ensureWitness() {
  // A successful answer is kept and later calls send nothing; a failure is not kept, so the next
  // call asks the shim again.
  if (witness) {
    return *witness;
  }
  Result<nlohmann::json> r = call(protocol::kWaitInitialized, nullptr);
  if (!r) {
    return std::move(r).error();
  }
  Result<InitializeWitness> w = replies::decodeWitness(std::move(r).value());
  if (w) {
    witness = w.value();
  }
  return w;
}

Result<void> Session::Connection::carrierDidOpenSynced(const std::string &uri,
                                                       const std::string &languageId,
                                                       std::int64_t version,
                                                       const std::string &text) {
  Result<void> r = okOrError(typedCall<OkReply>(
      protocol::kCarrierDidOpenSynced,
      {{"languageId", languageId}, {"text", text}, {"uri", uri}, {"version", version}}));
  // Only on success: after a refused open the mark has to stay, or a Carrier with this URI would
  // count as open.
  if (r) {
    closedByShim.erase(uri); // opened again: ours once more
  }
  return r;
}

Result<void> Session::Connection::carrierDidChangeSynced(const std::string &uri,
                                                         std::int64_t version,
                                                         const std::string &text) {
  return okOrError(typedCall<OkReply>(protocol::kCarrierDidChangeSynced,
                                      {{"text", text}, {"uri", uri}, {"version", version}}));
}

Result<void> Session::Connection::carrierDidClose(const std::string &uri) {
  return okOrError(typedCall<OkReply>(protocol::kCarrierDidClose, {{"uri", uri}}));
}

Result<nlohmann::json> Session::Connection::featureRequest(FeatureMethod method,
                                                           const nlohmann::json &params) {
  Result<FeatureAnswer> r = typedCall<FeatureAnswer>(
      protocol::kFeatureRequest, {{"method", featureMethodName(method)}, {"params", params}});
  if (!r) {
    return std::move(r).error();
  }
  return std::move(r.value().result);
}

Result<ApiSession> Session::Connection::initializeApiSession() {
  return typedCall<ApiSession>(protocol::kInitializeApiSession, nullptr);
}

Result<void> Session::Connection::detach(bool closeCarriers) {
  Result<OkReply> r = typedCall<OkReply>(protocol::kDetach, {{"closeCarriers", closeCarriers}});
  // The session ends here whatever the outcome of the call, even after a timeout.
  closed = true;
  fd.reset();
  return okOrError(std::move(r));
}

// Closes the document and gives up its share of the placement folder. With two carriers in one
// folder, the first close takes the count from 2 to 1 and leaves the tsconfig open; the second
// takes it to 0, drops the entry and closes the tsconfig too. The count goes down even when
// closing the document failed.
Result<void> Session::Connection::closeCarrier(const std::string &uri, const std::string &folder) {
  // The shim no longer counts a document it closed itself as ours and would refuse the close.
  auto closeOurs = [this](const std::string &document) -> Result<void> {
    return closedByShim.erase(document) > 0 ? Result<void>() : carrierDidClose(document);
  };
  Result<void> r = closeOurs(uri);
  if (!folder.empty()) {
    if (--placementUse[folder] == 0) {
      placementUse.erase(folder);
      Result<void> tsconfig = closeOurs(fileUri(folder + "/" + std::string(kTsconfigName)));
      // The document's own error wins; the tsconfig's is reported only when the document closed
      // without one.
      if (r && !tsconfig) {
        return tsconfig;
      }
    }
  }
  return r;
}

Result<std::optional<Notification>>
Session::Connection::nextNotification(std::chrono::milliseconds wait) {
  // Queued notifications come before the closed check, so those read before the connection ended
  // can still be fetched. deliver() has already noted them.
  if (!pending.empty()) {
    Notification n = std::move(pending.front());
    pending.pop_front();
    return std::optional<Notification>(std::move(n));
  }
  if (closed) {
    return Error(Errc::Disconnected, "the session is closed");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Result<nlohmann::json> message = receive(deadline);
    if (!message) {
      if (message.error().code() == Errc::Timeout) {
        return std::optional<Notification>();
      }
      return std::move(message).error();
    }
    replies::Incoming in = replies::classify(std::move(message).value());
    if (in.kind == replies::Incoming::Kind::Notification) {
      // This one did not pass through deliver(), so the shared state is updated here.
      note(*in.notification);
      return std::move(in.notification);
    }
    // Anything else is a late reply to an abandoned call.
  }
}

} // namespace kestal::relay_client
