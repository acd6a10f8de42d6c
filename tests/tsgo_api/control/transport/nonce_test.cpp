/*
 * Exercises nonce generation and its hex encoder, mostly against a scripted random source. A
 * fixture test queues answers for the interposed getrandom, draws a nonce, then checks its digits,
 * its error text or how many answers were used. That script and its call count are process-wide,
 * so they have to be cleared between tests. The encoder is also tested by itself on fixed bytes.
 */
#include "tsgo_api/control/transport/nonce.hpp"

#include "syscall_faults.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kestal::control {
namespace {

bool isLowerHex(std::string_view text) {
  // An empty text passes as well, so the callers check the length separately.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class RendezvousNonce : public ::testing::Test {
protected:
  // An answer left over from one test would otherwise be handed to the next test's draw.
  void TearDown() override { testing::clearFaults(); }
};

TEST_F(RendezvousNonce, IsSixtyFourLowercaseHexDigitsAndFreshEachTime) {
  auto first = make_rendezvous_nonce();
  auto second = make_rendezvous_nonce();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().size(), 64u);
  EXPECT_TRUE(isLowerHex(first.value())) << first.value();
  EXPECT_NE(first.value(), second.value());
}

TEST_F(RendezvousNonce, KeepsDrawingUntilAllBytesAreFilled) {
  // An interrupted call uses up an answer but adds no bytes. The two fills give 5 + 27 = 32 bytes
  // counting from 00 to 1f, which makes 64 digits, in four calls.
  testing::scriptGetrandom({{EINTR, 0}, {0, 5}, {EINTR, 0}, {0, 27}});
  auto nonce = make_rendezvous_nonce();
  ASSERT_TRUE(nonce.ok()) << nonce.error();
  EXPECT_EQ(nonce.value(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(testing::getrandomCalls(), 4);
}

TEST_F(RendezvousNonce, FallsBackToTheRandomDeviceWithoutTheSystemCall) {
  struct Case {
    std::string_view name;
    std::vector<testing::RandomAnswer> script;
  };
  const Case cases[] = {
      {"kernel without getrandom", {{ENOSYS, 0}}},
      {"getrandom filtered out", {{EPERM, 0}}},
      {"missing after a partial fill", {{0, 10}, {ENOSYS, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The call count adds up until it is cleared; without this the second case would compare 2
    // calls with a script of 1.
    testing::clearFaults();
    testing::scriptGetrandom(c.script);
    auto nonce = make_rendezvous_nonce();
    ASSERT_TRUE(nonce.ok()) << nonce.error();
    EXPECT_EQ(nonce.value().size(), 64u);
    EXPECT_TRUE(isLowerHex(nonce.value()));
    // The system call is not asked again once it is known to be missing.
    EXPECT_EQ(testing::getrandomCalls(), static_cast<int>(c.script.size()));
  }
}

TEST_F(RendezvousNonce, KeepsBytesAlreadyDrawnBeforeFallingBack) {
  testing::scriptGetrandom({{0, 10}, {ENOSYS, 0}});
  auto nonce = make_rendezvous_nonce();
  ASSERT_TRUE(nonce.ok()) << nonce.error();
  // Ten scripted bytes, 0 to 9, become the first twenty digits. The digits after them come from
  // the fallback and cannot be predicted.
  EXPECT_EQ(nonce.value().substr(0, 20), "00010203040506070809");
}

TEST_F(RendezvousNonce, ReportsOtherFailuresAsOsErrors) {
  // EIO is neither retried like EINTR nor answered by the fallback like ENOSYS and EPERM, so the
  // caller gets the error text.
  testing::scriptGetrandom({{EIO, 0}});
  auto nonce = make_rendezvous_nonce();
  ASSERT_FALSE(nonce.ok());
  EXPECT_EQ(nonce.error(), "Input/output error (os error 5)");
}

TEST(LowerHex, WritesTwoZeroPaddedDigitsPerByte) {
  struct Case {
    std::string_view name;
    std::vector<unsigned char> bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"edges", {0x00, 0x0f, 0xf0, 0xff}, "000ff0ff"},
      {"byte order kept", {0x12, 0x34, 0xab}, "1234ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowerHex(c.bytes), c.want);
  }
}

} // namespace
} // namespace kestal::control
