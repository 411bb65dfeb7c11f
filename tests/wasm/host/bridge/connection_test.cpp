// The framed reader and the bounded writer against a pipe pair standing in for a server.
#include "wasm/host/bridge/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fd.hpp"

namespace orbin::wasm::bridge {
namespace {

using namespace std::chrono_literals;

// Our connection on one side; `to_us` and `from_us` are the server's ends.
struct Peer {
  Peer() {
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    from_us = std::move(in->read);
    to_us = std::move(out->write);
    connection = std::make_unique<ServerConnection>(std::move(in->write), std::move(out->read));
  }
  void say(std::string_view bytes) { ASSERT_TRUE(platform::write_all(to_us.get(), bytes)); }
  std::string hear_all() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(from_us.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  platform::UniqueFd from_us, to_us;
  std::unique_ptr<ServerConnection> connection;
};

Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

TEST(BridgeFraming, HeaderBlocksAndBodies) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
  };
  const Case cases[] = {
      {"crlf headers", "Content-Length: 5\r\n\r\nhello", "hello"},
      {"lf only, other headers passed over", "Content-Type: x\nContent-Length: 2\n\nok", "ok"},
      {"blanks around the number", "Content-Length:   3  \r\n \r\nabc", "abc"},
      {"no blank after the colon skips the block", "Content-Length:5\r\n\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"length 0 reads headers again", "Content-Length: 0\r\n\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"not a number is length 0", "Content-Length: 5x\r\n\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"the last length of a block wins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"invalid UTF-8 is replaced",
       "Content-Length: 3\r\n\r\na\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.say(c.wire);
    auto body = peer.connection->next_body(in(2000ms));
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.body) << c.name;
  }
}

// A header block past 64 KiB or a length past 64 MiB is refused as soon as it is seen, without
// waiting for the deadline, and every read after it fails the same way.
TEST(BridgeFraming, MessagesTooLargeAreRefusedAtOnce) {
  constexpr std::size_t kHeader = ServerConnection::kMaxHeader;
  struct Case {
    const char* name;
    std::string wire;
    bool refused;
  };
  const Case cases[] = {
      {"a length of 2^40", "Content-Length: 1099511627776\r\n\r\n{", true},
      {"a length too large for a number", "Content-Length: 99999999999999999999999\r\n\r\n{", true},
      {"one byte over 64 MiB", "Content-Length: 67108865\r\n\r\n{", true},
      {"no line end within 64 KiB", std::string(kHeader + 1, 'x'), true},
      {"lines without a blank one past 64 KiB",
       std::string(kHeader / 2, 'x') + "\n" + std::string(kHeader / 2, 'y') + "\n", true},
      {"a header block of just 64 KiB", std::string(kHeader - 22, 'x') + "\nContent-Length: 2\n\nok", false},
  };
  for (const auto& c : cases) {
    Peer peer;
    // Room for the whole wire, so that it is written before anything is read.
    ASSERT_GE(::fcntl(peer.to_us.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(c.wire.size())) << c.name;
    peer.say(c.wire);
    auto start = Clock::now();
    auto body = peer.connection->next_body(in(5000ms));
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    if (!c.refused) {
      EXPECT_TRUE(body) << c.name;
      EXPECT_FALSE(peer.connection->overflowed()) << c.name;
      continue;
    }
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().stop, ReadStop::TooLarge) << c.name;
    EXPECT_TRUE(peer.connection->overflowed()) << c.name;
    peer.say("Content-Length: 2\r\n\r\nok");
    auto after = peer.connection->next_body(in(100ms));
    ASSERT_FALSE(after) << c.name;
    EXPECT_EQ(after.error().stop, ReadStop::TooLarge) << c.name;
  }
}

TEST(BridgeFraming, BodySplitAcrossWritesAndLargerThanTheReadPiece) {
  Peer peer;
  std::string big(1 << 20, 'b');
  std::thread writer([&] {
    std::string wire = frame("first") + frame(big);
    for (std::size_t at = 0; at < wire.size(); at += 100000) {
      peer.say(std::string_view(wire).substr(at, 100000));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto first = peer.connection->next_body(in(5000ms));
  auto second = peer.connection->next_body(in(5000ms));
  writer.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(*second, big);
}

TEST(BridgeFraming, EndOfStreamInHeadersAndInBody) {
  {
    Peer peer;
    peer.say("Content-Len");
    peer.to_us.reset();
    auto body = peer.connection->next_body(in(2000ms));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stop, ReadStop::End);
    EXPECT_FALSE(body.error().in_body);
  }
  {
    Peer peer;
    peer.say("Content-Length: 10\r\n\r\nabc");
    peer.to_us.reset();
    auto body = peer.connection->next_body(in(2000ms));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stop, ReadStop::End);
    EXPECT_TRUE(body.error().in_body);
    EXPECT_EQ(body.error().length, 10u);
  }
}

TEST(BridgeFraming, DeadlineEndsTheWaitAndTheCutMessageFinishesLater) {
  Peer peer;
  peer.say("Content-Length: 5\r\n\r\nlat");
  auto start = Clock::now();
  auto cut = peer.connection->next_body(in(100ms));
  auto waited = Clock::now() - start;
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stop, ReadStop::Timeout);
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 1000ms);
  peer.say(
      "e!"
      "Content-Length: 4\r\n\r\nnext");
  // The rest of the cut message is read first; the stream stays framed.
  EXPECT_EQ(peer.connection->next_body(in(1000ms)).value_or("?"), "late!");
  EXPECT_EQ(peer.connection->next_body(in(1000ms)).value_or("?"), "next");
}

TEST(BridgeWriter, GivesUpAtItsDeadlineWhenTheServerStopsReading) {
  Peer peer;
  std::string big(1 << 20, 'w');
  auto start = Clock::now();
  EXPECT_EQ(peer.connection->send(big, in(150ms)), Sent::Tail);
  EXPECT_LT(Clock::now() - start, 1000ms);
  // The next message waits behind the rest of the cut one, so the server still sees both whole.
  std::string heard;
  std::thread reader([&] { heard = peer.hear_all(); });
  EXPECT_EQ(peer.connection->send("after", in(5000ms)), Sent::Whole);
  peer.connection.reset();  // closes our end, so the reader sees the end
  reader.join();
  EXPECT_EQ(heard, big + "after");
}

TEST(BridgeWriter, DrainsTheServersOutputWhileWaitingForRoom) {
  // A server that writes a large answer before reading anything: it blocks on its full output
  // pipe and never frees room in its input unless our write reads meanwhile.
  Peer peer;
  std::string answer(1 << 20, 'a');
  std::string heard;
  std::thread server([&] {
    peer.say(frame(answer));
    heard = peer.hear_all();
  });
  std::string request(1 << 20, 'r');
  EXPECT_EQ(peer.connection->send(request, in(5000ms)), Sent::Whole);
  EXPECT_EQ(peer.connection->next_body(in(5000ms)).value_or("?"), answer);
  peer.connection.reset();
  server.join();
  EXPECT_EQ(heard, request);
}

TEST(BridgeWriter, NothingReachesAServerThatClosedItsInput) {
  Peer peer;
  peer.from_us.reset();
  EXPECT_EQ(peer.connection->send("hello", in(1000ms)), Sent::Nothing);
}

}  // namespace
}  // namespace orbin::wasm::bridge
