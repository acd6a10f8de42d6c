// TsgoWriteQueue: encoded frames on their way into tsgo's standard input. Producers are the
// EditorPump, the ServeLoop (answers the shim gives tsgo) and every RelayHandle operation; the
// TsgoWriter is its only consumer. A full queue makes producers wait, which is what stops the
// EditorPump from reading the editor while tsgo does not read: memory stays bounded by 256 frames.
// Once the writer is gone every put fails; once every producer is gone the writer drains what is
// queued and ends. It also ends at the EditorPump's end-of-input mark (an empty item: a frame is
// never empty), so tsgo's input ends right behind the editor's last frame.
#pragma once

#include "support/bounded_queue.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestal::relay {

inline constexpr std::size_t kTsgoWriteQueueCapacity = 256;
inline constexpr std::string_view kEndOfEditorInput = "";

using TsgoWriteQueue = support::BoundedQueue<std::string>;
using TsgoProducer = support::QueueProducer<std::string>;
using TsgoConsumer = support::QueueConsumer<std::string>;

} // namespace kestal::relay
