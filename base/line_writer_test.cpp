/*
 * Checks LineWriter on a real pipe, reading back exactly what reached the descriptor, the observer
 * or a capture. The tests cover whole lines and raw text, a capture in place of the descriptor
 * until it is cleared, and a bad descriptor's errno text. A threaded test checks that long lines
 * from several threads arrive unsplit. The read end gives everything only once the write end is
 * closed, so each test closes it before read_all().
 */
#include "base/line_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;

// Owns both ends of a pipe; each close sets its descriptor to -1, so closing twice or again in the
// destructor does nothing.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything until the write end is closed.
  std::string read_all() {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineWriter, WritesLinesAndRawTextAndTellsTheObserver) {
  Pipe pipe;
  base::LineWriter writer(pipe.write_fd());
  std::vector<std::string> observed;
  writer.set_observer([&](std::string_view text) { observed.emplace_back(text); });

  EXPECT_TRUE(writer.write_line(R"({"type": "status"})"));
  EXPECT_TRUE(writer.write_line(""));
  EXPECT_TRUE(writer.write_raw("a\nb"));
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "{\"type\": \"status\"}\n\na\nb");
  // The observer gets each line without its "\n", the empty line as "", and raw text as written.
  EXPECT_THAT(observed, ElementsAre(R"({"type": "status"})", "", "a\nb"));
}

TEST(LineWriter, CaptureTakesTheExactBytesUntilCleared) {
  Pipe pipe;
  base::LineWriter writer(pipe.write_fd());
  std::string captured;
  writer.set_capture([&](std::string_view bytes) { captured.append(bytes); });
  EXPECT_TRUE(writer.write_line("one"));
  EXPECT_TRUE(writer.write_raw("two"));
  // nullptr becomes an empty function, which sends "three\n" to the pipe again instead of the
  // capture.
  writer.set_capture(nullptr);
  EXPECT_TRUE(writer.write_line("three"));
  pipe.close_write();
  EXPECT_EQ(captured, "one\ntwo");
  EXPECT_EQ(pipe.read_all(), "three\n");
}

TEST(LineWriter, LongLinesFromManyThreadsArriveWhole) {
  // Lines longer than a pipe's atomic write size, so the kernel may split them and only the
  // writer's lock keeps them apart.
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  constexpr std::size_t kLength = 20000;
  Pipe pipe;
  base::LineWriter writer(pipe.write_fd());
  std::string received;
  // 6 × 40 × 20001 bytes is far more than a pipe holds, so the reader must drain it while the
  // writers run.
  std::thread reader([&] { received = pipe.read_all(); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string line(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.write_line(line));
    });
  }
  for (auto& w : writers) w.join();
  pipe.close_write();
  reader.join();

  // Each line is kLength + 1 bytes; every block must be one repeated letter followed by "\n".
  ASSERT_EQ(received.size(), kThreads * kLines * (kLength + 1));
  for (std::size_t pos = 0; pos < received.size(); pos += kLength + 1) {
    const std::string expected(kLength, received[pos]);
    ASSERT_EQ(received.compare(pos, kLength, expected), 0) << "torn line at " << pos;
    ASSERT_EQ(received[pos + kLength], '\n');
  }
}

TEST(LineWriter, BadDescriptorGivesFalseWithTheReason) {
  // writev on descriptor -1 fails with EBADF, whose generic message is "Bad file descriptor".
  base::LineWriter writer(-1);
  std::string error;
  EXPECT_FALSE(writer.write_line("lost", &error));
  EXPECT_EQ(error, "Bad file descriptor");
  EXPECT_FALSE(writer.write_raw("lost"));
}

}  // namespace
