#include "platform/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace trvk {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsWhenItGoesOrTakesAnother) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    Fd read(ends[0]);
    Fd write(ends[1]);
    Fd moved(std::move(read));
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(moved.get(), ends[0]);
    moved = std::move(write);  // closes the read end
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_EQ(moved.get(), ends[1]);
    const int released = moved.release();
    EXPECT_EQ(released, ends[1]);
    moved.reset(released);
  }
  EXPECT_FALSE(isOpen(ends[1]));
}

extern "C" void ignoreSignal(int) {}

// A write into a full pipe that a signal interrupts (no SA_RESTART) returns
// EINTR, or the bytes it had written: writeAll carries on after either, and
// every byte arrives once, in order.
TEST(WriteAll, CarriesOnAfterSignalsAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]), writeEnd(ends[1]);

  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 23);
  const pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    while (received.size() < text.size()) {
      if (!done) pthread_kill(writer, SIGUSR1);
      const ssize_t n = read(readEnd.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, std::size_t(n));
    }
  });
  const bool written = writeAll(writeEnd.get(), text);
  done = true;
  writeEnd.reset();  // the reader sees the end, whatever was written
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == text);
}

TEST(WriteAll, SaysWhenTheWriteFails) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_FALSE(writeAll(readEnd.get(), "x"));  // the read end takes no bytes
  EXPECT_TRUE(writeAllAt(writeEnd.get(), "", 0));
}

}  // namespace
}  // namespace trvk
