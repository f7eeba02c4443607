// Diagnostic lines from many threads: every line arrives, a text of several
// lines stays together, each thread's order is kept, and nothing is lost to
// a slow or stuck reader or to the process's exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/line_writer.h"
#include "platform/text.h"
#include "support/capture.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 8;
constexpr int kItems = 400;

std::string ItemLine(int k, int i, int p) {
  return "k=" + std::to_string(k) + " i=" + std::to_string(i) + " part=" + std::to_string(p) + "/" +
         std::to_string(1 + i % 6);
}

// Item i of thread k: 1 to 6 lines, handed over as one text.
std::string Item(int k, int i) {
  std::string text;
  for (int p = 0; p < 1 + i % 6; ++p) text += ItemLine(k, i, p) + "\n";
  return text;
}

// Runs kThreads threads, each handing its items in order to write.
template <class F>
void WriteConcurrently(F write) {
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([k, &write] {
      for (int i = 0; i < kItems; ++i) write(Item(k, i));
    });
  for (auto& t : threads) t.join();
}

// Every item of every thread, in its thread's order, each one's lines
// together. Lines not starting with "k=" are the test runner's.
void ExpectWhole(const std::string& out) {
  std::vector<int> nextItem(kThreads, 0);
  int open = -1, part = 0;  // the thread whose text is still coming, its next line
  for (const std::string& line : testsupport::Lines(out)) {
    if (line.rfind("k=", 0) != 0) continue;
    int k = -1, i = -1, p = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "k=%d i=%d part=%d/%d", &k, &i, &p, &n), 4) << "torn: " << line;
    ASSERT_TRUE(k >= 0 && k < kThreads && i >= 0) << line;
    ASSERT_EQ(line, ItemLine(k, i, p)) << "torn";
    if (open >= 0) {
      ASSERT_EQ(k, open) << "another text inside one of thread " << open << ": " << line;
    } else {
      ASSERT_EQ(i, nextItem[static_cast<size_t>(k)]) << "out of order or lost: " << line;
      open = k;
    }
    ASSERT_EQ(p, part) << line;
    if (++part == n) {
      open = -1;
      part = 0;
      ++nextItem[static_cast<size_t>(k)];
    }
  }
  EXPECT_EQ(open, -1) << "the last text ends early";
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(nextItem[static_cast<size_t>(k)], kItems) << "thread " << k;
}

// Reads a pipe to its end, chunk bytes at a time, once started.
class PipeReader {
 public:
  explicit PipeReader(size_t chunk) : chunk_(chunk) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);  // the smallest: writers meet a full pipe soon
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (thread_.joinable()) thread_.join();
    ::close(read_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  int fd() const { return write_; }
  void Start() {
    thread_ = std::thread([this] {
      std::string buf(chunk_, '\0');
      ssize_t n;
      while ((n = ::read(read_, buf.data(), buf.size())) > 0) text_.append(buf.data(), static_cast<size_t>(n));
    });
  }
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  std::string Text() {  // everything, once every write end is closed
    CloseWriteEnd();
    thread_.join();
    return text_;
  }

 private:
  size_t chunk_;
  int read_ = -1, write_ = -1;
  std::thread thread_;
  std::string text_;
};

TEST(LineWriter, ConcurrentTextsReachStdoutWholeAndInOrder) {
  testsupport::StdoutCapture capture;
  WriteConcurrently([](const std::string& text) {
    // A text of several lines in one call, as a request's dump is printed.
    platform::Println(platform::Raw{std::string_view(text).substr(0, text.size() - 1)});
  });
  ExpectWhole(capture.Stop());
}

// A bound smaller than some texts, a small pipe, a reader that takes a few
// bytes at a time, and an output that takes writes only in part: writers
// wait, and every text still arrives whole.
TEST(LineWriter, TightBoundAndSlowOrNonBlockingOutputLoseNothing) {
  struct Case {
    const char* name;
    size_t bound;
    size_t readChunk;
    bool nonBlocking;
  };
  for (const Case& c : {Case{"roomy", 1 << 20, 1 << 16, false}, Case{"tight", 64, 7, false},
                        Case{"tight, non-blocking", 64, 7, true}}) {
    SCOPED_TRACE(c.name);
    PipeReader reader(c.readChunk);
    if (c.nonBlocking) ::fcntl(reader.fd(), F_SETFL, ::fcntl(reader.fd(), F_GETFL) | O_NONBLOCK);
    reader.Start();
    {
      platform::LineWriter writer(reader.fd(), c.bound);
      WriteConcurrently([&](const std::string& text) { writer.Write(text); });
    }  // closing writes what waits
    ExpectWhole(reader.Text());
  }
}

TEST(LineWriter, FlushWaitsForAStuckReaderAndTextsAfterACloseFollow) {
  PipeReader reader(1 << 16);
  const int pipeSize = ::fcntl(reader.fd(), F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  platform::LineWriter writer(reader.fd(), 1024);
  std::string expected;
  int i = 0;
  // Nobody reads yet: a little more than the pipe holds is handed over
  // without waiting (the bound has room), and cannot all be out.
  for (; expected.size() < static_cast<size_t>(pipeSize) + 200; ++i) {
    writer.Write(Item(0, i));
    expected += Item(0, i);
  }
  EXPECT_FALSE(writer.FlushFor(50ms));
  reader.Start();
  for (; i < kItems; ++i) {
    writer.Write(Item(0, i));
    expected += Item(0, i);
  }
  writer.Flush();
  writer.Close();
  for (; i < 2 * kItems; ++i) {
    writer.Write(Item(0, i));  // the caller writes these itself
    expected += Item(0, i);
  }
  EXPECT_EQ(reader.Text(), expected);
}

// The process ends with lines still waiting: its exit writes them all.
TEST(LineWriterExit, LinesWaitingAtExitAreWritten) {
  if (std::getenv("LINE_WRITER_EXIT_CHILD")) {
    WriteConcurrently([](const std::string& text) { platform::WriteLine(text); });
    std::exit(0);
  }
  PipeReader reader(7);  // slow: much still waits when the child exits
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, reader.fd(), STDOUT_FILENO);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=LineWriterExit.LinesWaitingAtExitAreWritten";
  std::vector<char*> argv;
#ifdef COLLECTOR_EMULATOR
  // A cross build runs its own binary again through the emulator it runs under.
  static const char* const kEmulator[] = {COLLECTOR_EMULATOR};
  for (const char* word : kEmulator) argv.push_back(const_cast<char*>(word));
#endif
  argv.push_back(self.data());
  argv.push_back(filter.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs{"LINE_WRITER_EXIT_CHILD=1"};
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  reader.Start();
  std::string out = reader.Text();  // to the child's end
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectWhole(out);
}

}  // namespace
