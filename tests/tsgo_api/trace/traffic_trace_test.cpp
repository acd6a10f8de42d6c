/*
 * Checks how relayed messages end up in a trace file as one JSON object per line: first the
 * formatting of times and records, then the redaction of secrets, then the file itself. The file
 * tests open a trace in a temporary directory, hand it frames or messages through its different
 * entry points, and read the file back while the trace is still open. What the trace has to say
 * about its own trouble goes through a callback into a list, so a test can demand an exact set of
 * messages or none. Helpers at the top build framed input and parse the output.
 */
#include "tsgo_api/trace/traffic_trace.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::trace {
namespace {

using nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 16:04:05.123456 UTC.
const system_clock::time_point kTime = sys_days{year{2026} / 12 / 15} + 16h + 4min + 5s + 123456us;

// The length counts the bytes of the body alone, so "{}" becomes "Content-Length: 2", an empty
// line and those two bytes. The body isn't checked, which lets a test frame one that is not JSON.
std::string encode(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Gets a real frame by passing encoded bytes through the reader, since some entry points of the
// trace take a frame and not JSON. The body must be one the reader accepts, as the value is moved
// straight out of the result.
framing::Frame frameOf(std::string_view body) {
  framing::FrameReader reader;
  reader.append(encode(body));
  auto next = reader.next();
  EXPECT_TRUE(next.ok() && next.value());
  return std::move(*next.value());
}

// A directory that lasts as long as the object. Tests declare it before the trace, so it is
// destroyed after the trace and the path exists for as long as the trace does.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/kestal-trace-test-XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  // Removes whatever the test left behind, including FIFOs and links; rm deletes a symbolic link
  // itself and doesn't follow it. The quotes keep the path one word for the shell.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  [[nodiscard]] std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

private:
  std::string path_;
};

// A file that can't be opened reads as an empty string, the same as an empty file, so tests that
// expect "" create the file first.
std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A line that doesn't parse is kept as a discarded value instead of throwing. The size of the
// result therefore counts every line in the file, and a test can tell a broken line by its
// position. The newline that ends the last line adds no entry.
std::vector<json> readLines(const std::string &path) {
  std::vector<json> lines;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// Collects the diagnostics a trace reports.
struct Reports {
  std::vector<std::string> lines;
  // The callback holds a pointer to this object, which must stay in place and outlive any trace
  // that may still report. Each message is copied, because a view need not last beyond the call.
  Report sink() {
    return [this](std::string_view message) { lines.emplace_back(message); };
  }
};

TEST(TraceTime, IsUtcWithMicroseconds) {
  struct Case {
    std::string_view name;
    system_clock::time_point time;
    std::string_view want;
  };
  // The last two cases pin down the rounding, which goes towards the past. With 999 ns added,
  // rounding to nearest would give .123457. One microsecond before the epoch must become second 59
  // of the previous minute plus 999999, where cutting towards zero would leave second 0 and a
  // negative fraction.
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {"microseconds kept", kTime, "2026-12-15T16:04:05.123456Z"},
      {"sub-microsecond part dropped", kTime + 999ns, "2026-12-15T16:04:05.123456Z"},
      {"just before the epoch", system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatTime(c.time), c.want);
  }
}

TEST(TraceRecord, OneLinePerDirectionAndAction) {
  const json hover = json::parse(R"({"id":1,"jsonrpc":"2.0","method":"textDocument/hover"})");
  const json nullAnswer = json::parse(R"({"id":1,"jsonrpc":"2.0","result":null})");
  struct Case {
    std::string_view name;
    Record record;
    std::string_view want;
  };
  // A frame that could not be read has no message to show, so the message is null and the reason
  // and the raw bytes take its place.
  Record invalid{kTime, Route::of(Direction::TsgoToEditor), Action::Dropped, nullptr};
  invalid.invalid = "jsonrpc body parse: expected value at line 1 column 1";
  // The length is given because the bytes contain a NUL, at which a plain literal would end. It is
  // 17 for the header text, 4 for the two line ends and 3 for the body, 24 in all.
  invalid.bytes = std::string("Content-Length: 3\r\n\r\n\xff\x00x", 24);
  Record replaced{kTime, Route::of(Direction::TsgoToEditor), Action::Replaced, hover};
  replaced.sent = nullAnswer;
  Record answered{kTime, Route::of(Direction::TsgoToEditor), Action::Answered, hover};
  answered.sent = nullAnswer;

  // The expected text is compared byte for byte, so it depends on the JSON library writing object
  // keys in sorted order. "sent" appears only where a second message was set, and "connection" and
  // "from" only for control routes, also when the connection number is 0.
  const Case cases[] = {
      {"editor request forwarded",
       {kTime, Route::of(Direction::EditorToTsgo), Action::Forwarded, hover},
       R"({"action":"forwarded","direction":"editor->tsgo","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"editor frame dropped",
       {kTime, Route::of(Direction::EditorToTsgo), Action::Dropped, hover},
       R"({"action":"dropped","direction":"editor->tsgo","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"answer replaced, with what was sent", replaced,
       R"({"action":"replaced","direction":"tsgo->editor","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"sent":{"id":1,"jsonrpc":"2.0","result":null},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"request answered by the shim", answered,
       R"({"action":"answered","direction":"tsgo->editor","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"sent":{"id":1,"jsonrpc":"2.0","result":null},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"shim's own request",
       {kTime, Route::of(Direction::ShimToTsgo), Action::Forwarded, hover},
       R"({"action":"forwarded","direction":"shim->tsgo","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"answer to the shim",
       {kTime, Route::of(Direction::TsgoToShim), Action::Forwarded, nullAnswer},
       R"({"action":"forwarded","direction":"tsgo->shim","message":{"id":1,"jsonrpc":"2.0","result":null},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"control frame from a companion",
       {kTime, Route::control(Peer::Companion, 3), Action::Answered, hover},
       R"({"action":"answered","connection":3,"direction":"control","from":"companion","message":{"id":1,"jsonrpc":"2.0","method":"textDocument/hover"},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"control frame from the shim",
       {kTime, Route::control(Peer::Shim, 0), Action::Forwarded, nullAnswer},
       R"({"action":"forwarded","connection":0,"direction":"control","from":"shim","message":{"id":1,"jsonrpc":"2.0","result":null},"time":"2026-12-15T16:04:05.123456Z"})"},
      {"unreadable frame: bad UTF-8 replaced, control bytes escaped", invalid,
       "{\"action\":\"dropped\",\"bytes\":\"Content-Length: 3\\r\\n\\r\\n\xef\xbf\xbd\\u0000x\","
       "\"direction\":\"tsgo->editor\",\"invalid\":\"jsonrpc body parse: expected value at line 1 "
       "column 1\",\"message\":null,\"time\":\"2026-12-15T16:04:05.123456Z\"}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The newline belongs to the record, so a line and its end come out of the formatter as one
    // piece.
    EXPECT_EQ(formatRecord(c.record), std::string(c.want) + "\n");
  }
}

TEST(TraceRecord, HelloNonceIsRedactedInEveryForm) {
  struct Case {
    std::string_view name;
    std::string_view message;
    std::string_view want;
  };
  // Two rules meet here. A member called "nonce" loses its whole value under any method, even when
  // that value is an object, which covers a misspelt hello. In positional params only the method
  // tells what is secret, so index 1 is replaced for kestal/hello and left alone for
  // kestal/status. The other shapes must pass through unchanged.
  const Case cases[] = {
      {"hello by name",
       R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"abc","protocol":2}})",
       R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"<redacted>","protocol":2}})"},
      {"hello by position", R"({"id":1,"method":"kestal/hello","params":[2,"abc","c"]})",
       R"({"id":1,"method":"kestal/hello","params":[2,"<redacted>","c"]})"},
      {"a nonce member under any method",
       R"({"id":1,"method":"kestal/hellx","params":{"nonce":{"deep":"abc"}}})",
       R"({"id":1,"method":"kestal/hellx","params":{"nonce":"<redacted>"}})"},
      {"positional params of another method stay",
       R"({"id":1,"method":"kestal/status","params":[2,"abc"]})",
       R"({"id":1,"method":"kestal/status","params":[2,"abc"]})"},
      {"no params", R"({"id":1,"method":"kestal/hello"})", R"({"id":1,"method":"kestal/hello"})"},
      {"not an object", R"([1,"abc"])", R"([1,"abc"])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json message = json::parse(c.message);
    // Works in place on the message, so a caller that still needs the real nonce must redact a
    // copy.
    redactControlSecrets(message);
    EXPECT_EQ(message.dump(), c.want);
  }
}

TEST(TrafficTrace, AppendsRecordsToANewPrivateFile) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the trace opens it.
  ASSERT_TRUE(std::ofstream(path) << "earlier line\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string fresh = dir.file("fresh.jsonl");
  // With the mask cleared, the mode on disk is exactly the one the trace asked for; a strict mask
  // could turn a looser request into 0600 and hide it. The mask belongs to the whole process, so
  // it is put back right after the open.
  const mode_t mask = ::umask(0);
  Reports reports;
  std::shared_ptr<TrafficTrace> created = TrafficTrace::open(fresh, reports.sink());
  ::umask(mask);
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "created 0600 whatever the umask";

  std::shared_ptr<TrafficTrace> trace = TrafficTrace::open(path, reports.sink());
  ASSERT_TRUE(trace);
  const framing::Frame request = frameOf(R"({"id":7,"jsonrpc":"2.0","method":"x/y"})");
  // The answer is passed as framed bytes, yet it must appear under "sent" as parsed JSON without
  // its header.
  trace->received(Route::of(Direction::TsgoToEditor), Action::Answered, request,
                  encode(R"({"id":7,"jsonrpc":"2.0","result":{"applied":false}})"));
  trace->composed(Route::of(Direction::ShimToTsgo), Action::Forwarded,
                  json::parse(R"({"jsonrpc":"2.0","method":"n"})"));
  // Here the framed bytes are the message itself, so they are recorded under "message" and there
  // is no "sent".
  trace->encoded(Route::control(Peer::Shim, 2), Action::Forwarded,
                 encode(R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"));
  trace->fromCompanion(2, json::parse(R"({"jsonrpc":"2.0","method":"kestal/status"})"));
  EXPECT_EQ(reports.lines, std::vector<std::string>{});

  const std::string text = readAll(path);
  ASSERT_TRUE(text.starts_with("earlier line\n")) << "appended, never truncated";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
  std::vector<json> lines = readLines(path);
  // The earlier line and the four records. They are read while the trace is still open, so a
  // record has to be in the file by the time the call that made it returns.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].is_discarded()) << "the earlier line";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].is_object()) << i;
    EXPECT_TRUE(lines[i]["time"].is_string()) << i;
    // The time comes from the clock and can't be predicted; once it is known to be a string it is
    // removed, and the rest is compared exactly.
    lines[i].erase("time");
  }
  EXPECT_EQ(
      lines[1],
      json::parse(
          R"({"action":"answered","direction":"tsgo->editor","message":{"id":7,"jsonrpc":"2.0","method":"x/y"},"sent":{"id":7,"jsonrpc":"2.0","result":{"applied":false}}})"));
  EXPECT_EQ(
      lines[2],
      json::parse(
          R"({"action":"forwarded","direction":"shim->tsgo","message":{"jsonrpc":"2.0","method":"n"}})"));
  EXPECT_EQ(
      lines[3],
      json::parse(
          R"({"action":"forwarded","connection":2,"direction":"control","from":"shim","message":{"id":1,"jsonrpc":"2.0","result":{"ok":true}}})"));
  EXPECT_EQ(
      lines[4],
      json::parse(
          R"({"action":"dropped","connection":2,"direction":"control","from":"companion","message":{"jsonrpc":"2.0","method":"kestal/status"}})"))
      << "no id: the connection drops it unseen";
}

TEST(TrafficTrace, RefusesFilesAWriteCouldBlockOnOrThatPointElsewhere) {
  TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(std::ofstream(target) << "");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Files that are not the user's alone to write: the trace would add source text to them.
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(std::ofstream(shared) << "someone's\n");
  // Set explicitly because the mask applies when the stream creates the file: under a mask of 022
  // it would get 0644, and the case would no longer be about a file others can write.
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const std::string groupWritable = dir.file("group-writable");
  ASSERT_TRUE(std::ofstream(groupWritable) << "");
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0620), 0);
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;
  };
  // Each case names the one message expected, including the mode or system error. For the FIFO,
  // error 6 is what a nonblocking open for writing gives when nobody reads; a blocking open would
  // hang the test here.
  std::vector<Case> cases = {
      {"writable by others", shared,
       "trace file \"" + shared + "\" may be written by others (mode 0666); not tracing"},
      {"writable by its group", groupWritable,
       "trace file \"" + groupWritable + "\" may be written by others (mode 0620); not tracing"},
      {"symbolic link", link, "trace file \"" + link + "\" is a symbolic link; not tracing"},
      {"FIFO without a reader", fifo,
       "trace file \"" + fifo + "\": No such device or address (os error 6); not tracing"},
      {"device", "/dev/null", "trace file \"/dev/null\" is not a regular file; not tracing"},
      {"directory missing", dir.file("none/trace"),
       "trace file \"" + dir.file("none/trace") +
           "\": No such file or directory (os error 2); not tracing"},
      {"empty path", "", "trace file \"\": No such file or directory (os error 2); not tracing"},
  };
  // Only root can give a file away; run as root, a file of another user is refused too.
  if (::geteuid() == 0) {
    const std::string theirs = dir.file("theirs");
    ASSERT_TRUE(std::ofstream(theirs) << "");
    // Private permissions leave the owner as the only ground for refusal.
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back(
        {"another user's", theirs,
         "trace file \"" + theirs + "\" belongs to uid 65534, not to you; not tracing"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case, so the comparison below also proves that a refusal is reported
    // exactly once.
    Reports reports;
    EXPECT_EQ(TrafficTrace::open(c.path, reports.sink()), nullptr);
    EXPECT_EQ(reports.lines, std::vector<std::string>{c.want});
  }
  EXPECT_EQ(readAll(target), "") << "nothing written through the link";
  EXPECT_EQ(readAll(shared), "someone's\n");

  // A FIFO that has a reader opens, and is refused all the same.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // A nonblocking open for reading succeeds without a writer. The descriptor has to stay open
  // during the next call, so that opening the FIFO works and the refusal comes from the check of
  // the file type.
  ASSERT_GE(reader, 0);
  Reports reports;
  EXPECT_EQ(TrafficTrace::open(fifo, reports.sink()), nullptr);
  EXPECT_EQ(reports.lines, std::vector<std::string>{"trace file \"" + fifo +
                                                    "\" is not a regular file; not tracing"});
  ::close(reader);
}

TEST(TrafficTrace, AFailedWriteIsReportedOnceAndTracingStops) {
  TempDir dir;
  const std::string path = dir.file("read-only");
  ASSERT_TRUE(std::ofstream(path) << "");
  Reports reports;
  // Writes to a descriptor opened for reading fail with EBADF.
  TrafficTrace trace(support::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, reports.sink());
  EXPECT_TRUE(trace.active());
  const json message = json::parse(R"({"jsonrpc":"2.0","method":"m"})");
  trace.composed(Route::of(Direction::ShimToTsgo), Action::Forwarded, message);
  // The call that failed returns nothing to its caller; the change shows only here and in the
  // report.
  EXPECT_FALSE(trace.active());
  trace.composed(Route::of(Direction::ShimToTsgo), Action::Forwarded, message);
  // Another entry point after the failure, to show that the stop holds for the whole trace: the
  // list below must still have a single message.
  trace.refused(Route::of(Direction::EditorToTsgo), "bad", "bytes");
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{"trace file \"" + path +
                                     "\": write failed: Bad file descriptor (os error 9); "
                                     "tracing stopped"});
  EXPECT_EQ(readAll(path), "");
}

TEST(TrafficTrace, LinesFromManyThreadsNeverInterleaveAndKeepEachThreadsOrder) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  Reports reports;
  std::shared_ptr<TrafficTrace> trace = TrafficTrace::open(path, reports.sink());
  ASSERT_TRUE(trace);
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  // Lines well past a pipe's atomic write size, so only the lock keeps them whole.
  const std::string pad(16 * 1024, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRecords; ++k) {
        trace->composed(Route::of(Direction::ShimToTsgo), Action::Forwarded,
                        json{{"k", k}, {"pad", pad}, {"t", t}});
      }
    });
  }
  // All writers must be done before the file is read, or the line count below would depend on
  // timing.
  for (std::thread &thread : threads) {
    thread.join();
  }
  const std::vector<json> lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // For each thread, the number its next record should carry. Records of different threads may be
  // mixed in any way, but within a thread they must rise by one.
  std::vector<int> next(kThreads, 0);
  for (const json &line : lines) {
    ASSERT_TRUE(line.is_object());
    const int t = line["message"]["t"].get<int>();
    EXPECT_EQ(line["message"]["k"].get<int>(), next[t]) << "thread " << t;
    // Continues from the number seen and not from the one expected, so one gap gives one failure.
    // If record 5 were missing, 6 would be reported against 5, and then 7 would match again.
    next[t] = line["message"]["k"].get<int>() + 1;
    EXPECT_EQ(line["message"]["pad"], pad);
  }
  EXPECT_EQ(reports.lines, std::vector<std::string>{});
}

TEST(TrafficTrace, RefusedFramesAreRecordedAsSeenAndTheSecretNeverWritten) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  Reports reports;
  std::shared_ptr<TrafficTrace> trace = TrafficTrace::open(path, reports.sink());
  ASSERT_TRUE(trace);
  const std::string secret(64, 'a');
  // Has to come before the first record, since lines already in the file are not gone over again.
  trace->redact(secret);

  // A good frame, then one whose body is not JSON and carries the secret, then one that follows.
  framing::FrameReader reader;
  // The stray byte after the string makes the body unreadable as JSON, so redaction can't go by
  // member names and must find the secret in the raw bytes.
  const std::string bad = "{\"nonce\":\"" + secret + "\" \xff";
  reader.append(encode(R"({"id":1,"method":"kestal/hello","params":[2,")" + secret + R"(","c"]})") +
                encode(bad) + encode("{}"));
  const Route route = Route::control(Peer::Companion, 5);
  auto first = nextFrame(reader, trace.get(), route);
  ASSERT_TRUE(first.ok() && first.value());
  // nextFrame recorded nothing for this readable frame; its line comes from this call. That is why
  // two lines are expected below, one for this frame and one for the refused one.
  trace->fromCompanion(5, first.value()->toJson());
  auto second = nextFrame(reader, trace.get(), route);
  ASSERT_FALSE(second.ok());
  // The reader has moved past the refused body, so the frame behind it is still delivered.
  auto third = nextFrame(reader, nullptr, route);
  ASSERT_TRUE(third.ok() && third.value()) << "without a trace it is the reader's next()";

  const std::string text = readAll(path);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  std::vector<json> lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0]["message"]["params"], json::parse(R"([2,"<redacted>","c"])"));
  EXPECT_EQ(lines[1]["action"], "dropped");
  EXPECT_EQ(lines[1]["message"], nullptr);
  EXPECT_EQ(lines[1]["invalid"], second.error().display());
  // The bytes recorded are all that the reader held at that point, so they run on into the third
  // frame. The header stays as received: it says 77 (10 before the secret, 64 for it, 3 after),
  // although the redacted body is shorter.
  EXPECT_EQ(lines[1]["bytes"], "Content-Length: " + std::to_string(bad.size()) +
                                   "\r\n\r\n{\"nonce\":\"<redacted>\" \xef\xbf\xbd" + encode("{}"));
  EXPECT_EQ(reports.lines, std::vector<std::string>{});
}

// The nonce must not reach the file in any spelling a reader could turn back into it: JSON
// escapes (also inside a string that holds them), percent escapes, upper case.
TEST(TrafficTrace, TheSecretIsRedactedInEverySpelling) {
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto escaped = [](std::string_view text, std::string_view backslashes) {
    std::string out;
    for (char c : text) {
      char unit[8];
      std::snprintf(unit, sizeof unit, "u%04x", static_cast<unsigned>(c));
      out += std::string(backslashes) + unit;
    }
    return out;
  };
  std::string upper = secret;
  for (char &c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string percent;
  for (char c : secret) {
    char unit[4];
    // The doubled percent sign prints one, so '0' gives %30 and 'a' gives %61: three characters
    // and the terminating NUL, which fill the buffer exactly.
    std::snprintf(unit, sizeof unit, "%%%02X", static_cast<unsigned>(c));
    percent += unit;
  }
  struct Case {
    std::string_view name;
    std::string bytes; // a control frame's body that the reader refuses, as seen
  };
  // In the half escaped case the first 32 characters are plain and the rest are escapes, so
  // searching for one spelling at a time would miss it.
  const Case cases[] = {
      {"as it is", "{\"nonce\":\"" + secret + "\" x"},
      {"JSON escapes", "{\"nonce\":\"" + escaped(secret, "\\") + "\" x"},
      {"escapes in a string", "{\"nonce\":\"" + escaped(secret, "\\\\") + "\" x"},
      {"half escaped",
       "{\"nonce\":\"" + secret.substr(0, 32) + escaped(secret.substr(32), "\\") + "\" x"},
      {"upper case", "{\"nonce\":\"" + upper + "\" x"},
      {"percent escapes", "file:///x?n=" + percent + " x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("trace.jsonl");
    Reports reports;
    std::shared_ptr<TrafficTrace> trace = TrafficTrace::open(path, reports.sink());
    ASSERT_TRUE(trace);
    trace->redact(secret);
    // Called directly, without a reader, so the bytes reach the trace just as written in the case.
    trace->refused(Route::control(Peer::Companion, 1), "bad", c.bytes);
    const std::string text = readAll(path);
    // Looks for a piece and not the whole secret, so a redaction that left part of it behind fails
    // as well.
    EXPECT_EQ(text.find(secret.substr(0, 16)), std::string::npos) << text;
    EXPECT_EQ(text.find(upper.substr(0, 16)), std::string::npos) << text;
    // Writing the bytes as a JSON string doubles their backslashes, so an escape with one is
    // searched for with two, and the next line searches with four for those that had two.
    // Characters 40 to 47 lie in the escaped half of the half escaped case.
    EXPECT_EQ(text.find(escaped(secret.substr(40, 8), "\\\\")), std::string::npos) << text;
    EXPECT_EQ(text.find(escaped(secret.substr(40, 8), "\\\\\\\\")), std::string::npos) << text;
    // Each character takes three places here, so offset 100 falls just after the percent sign of
    // character 33, and 24 places span eight characters' worth.
    EXPECT_EQ(text.find(percent.substr(100, 24)), std::string::npos) << text;
    // Without this, an empty file would pass all the checks above.
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

} // namespace
} // namespace kestal::trace
