/*
 * Turns the parsed global options into what the client library takes: a time limit, session
 * options, a control folder and a selector. connect() chains them: it scans the folder, keeps the
 * live shims, selects one and opens a session, and the first step that fails returns its error.
 */
#include "relay_ctl/main/context.hpp"

namespace kestal::relay_ctl {

std::chrono::milliseconds millis(double seconds) {
  // The cast drops any fraction of a millisecond: 1.5 gives 1500 ms, 0.0004 gives 0.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::chrono::milliseconds Context::timeout() const { return millis(timeoutSeconds); }

rc::SessionOptions Context::sessionOptions() const {
  rc::SessionOptions o;
  o.clientName = std::string(kProgram);
  o.timeout = timeout();
  o.canceller = canceller;
  return o;
}

rc::Result<std::string> Context::controlFolder() const {
  return rc::controlFolder(controlDir.empty() ? std::nullopt
                                              : std::optional<std::string>(controlDir));
}

rc::Selector Context::selector(const std::optional<std::string> &file) const {
  rc::Selector s;
  if (pid != 0) {
    s.pid = pid;
  }
  // The option's count is tested, not the string, so an explicit empty key still selects by key.
  if (sessionOption != nullptr && sessionOption->count() > 0) {
    s.sessionKey = sessionKey;
  }
  if (!workspace.empty()) {
    s.workspace = workspace;
  }
  s.file = file;
  return s;
}

rc::Result<rc::Session> Context::connect(const std::optional<std::string> &file) const {
  rc::Result<std::string> folder = controlFolder();
  if (!folder) {
    return std::move(folder).error();
  }
  rc::Result<std::vector<rc::Found>> found = rc::scan(folder.value());
  if (!found) {
    return std::move(found).error();
  }
  rc::SelectOptions so;
  so.timeout = timeout();
  so.canceller = canceller;
  so.controlFolder = folder.value();
  rc::Result<rc::Advertisement> ad = rc::select(rc::liveShims(found.value()), selector(file), so);
  if (!ad) {
    return std::move(ad).error();
  }
  return rc::Session::open(ad.value(), sessionOptions());
}

} // namespace kestal::relay_ctl
