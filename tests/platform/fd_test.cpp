// Single reads and writes on a real pipe: the count or the errno, never a message.
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace orbin::platform {
namespace {

TEST(DescriptorIo, OneReadAndOneWriteAnswerTheCountOrTheErrno) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  ASSERT_EQ(::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
  char buffer[64];

  EXPECT_EQ(read_once(pipe->read.get(), buffer).error(), EAGAIN);  // nothing written yet
  EXPECT_EQ(write_once(pipe->write.get(), "hello").value(), 5u);
  auto n = read_once(pipe->read.get(), std::span(buffer, 3));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "hel");  // no more than asked for
  n = read_once(pipe->read.get(), buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "lo");

  // A full pipe takes a short write, then none.
  const std::string block(1 << 16, 'x');
  std::size_t written = 0;
  ErrnoOr<std::size_t> step = 0;
  while ((step = write_once(pipe->write.get(), block))) written += *step;
  EXPECT_EQ(step.error(), EAGAIN);
  EXPECT_GT(written, 0u);

  pipe->write.reset();
  std::size_t drained = 0;
  while ((n = read_once(pipe->read.get(), buffer)) && *n > 0) drained += *n;
  ASSERT_TRUE(n);  // the end of the stream is a count of 0, not an error
  EXPECT_EQ(drained, written);
  EXPECT_EQ(read_once(-1, buffer).error(), EBADF);
  EXPECT_EQ(write_once(-1, "x").error(), EBADF);
}

}  // namespace
}  // namespace orbin::platform
