// The socket set-up, the receive pass and the log file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "daemon/node.hpp"
#include "daemon/socket.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::read_file;

// The log file kelpd_log.txt open in a scratch directory.
struct fixture : test::dir_node {
  // The handle is put straight into the log record instead of going through log_open, and
  // buffering is left off, so log() can read each line back without a flush.
  fixture() : dir_node("kelp_log_") {
    EXPECT_TRUE(sim.open_file(&n.log.log_handle, n.path("kelpd_log.txt").c_str(), 1, 1));
  }
  // A derived destructor runs before its base's, so the handle is closed while the node that holds
  // it still exists.
  ~fixture() { ::close(n.log.log_handle); }
  std::string log() { return read_file(n.path("kelpd_log.txt")); }
  // Expected lines are built from this text after the log has written its own, so the comparisons
  // rely on the simulated clock returning the same text each time.
  std::string time_text() {
    const char* t = nullptr;
    sim.get_time_str(&t);
    return t;
  }
  // Binds port 698, given in network order, on the wildcard address that zero initialisation
  // leaves in sin_addr.
  int open() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(698);
    return open_socket(n, AF_INET, SOCK_DGRAM, any);
  }
};

TEST(log, WritesTimeTextAndMessage) {
  fixture f;
  log_write(f.n.log, "Starting log! \n");
  log_write(f.n.log, "second");
  std::string t = f.time_text();
  // log_write adds its own newline, so a message that already ends in one is followed by a blank
  // line.
  EXPECT_EQ(f.log(), t + "> Starting log! \n\n" + t + "> second\n");
}

TEST(log, WithoutTimeTextTheLineHasAnEmptyOne) {
  fixture f;
  // One failed clock call must not lose the message: the line is still written, with nothing in
  // front of the "> ".
  f.sim.fail("get_time_str", 1);
  log_write(f.n.log, "no clock");
  EXPECT_EQ(f.log(), "> no clock\n");
}

TEST(log, LongLinesAreCutAndStillEndTheLine) {
  fixture f;
  log_write(f.n.log, std::string(400, 'a').c_str());
  log_write(f.n.log, "next");
  std::string log = f.log();
  std::string first = log.substr(0, log.find('\n') + 1);
  // A whole line is at most 255 bytes, newline included. With the 24-byte time text and "> " that
  // leaves 255 - 24 - 3 = 228 characters of message; the rest is dropped and the next line starts
  // cleanly.
  EXPECT_EQ(first.size(), 255u);
  EXPECT_EQ(first, f.time_text() + "> " + std::string(255 - f.time_text().size() - 3, 'a') + "\n");
  EXPECT_EQ(log.substr(first.size()), f.time_text() + "> next\n");
}

TEST(log, PrintfFormatsIntoTheSharedTextCutTo99) {
  fixture f;
  log_printf(f.n.log, "socket: %s\n", "refused");
  // log_printf leaves its result in log_text, which each later call overwrites, so the text has to
  // be checked before the next one.
  EXPECT_STREQ(f.n.log.log_text, "socket: refused\n");
  log_printf(f.n.log, "%s", std::string(150, 'b').c_str());
  EXPECT_EQ(std::strlen(f.n.log.log_text), 99u);
  std::string t = f.time_text();
  EXPECT_EQ(f.log(), t + "> socket: refused\n\n" + t + "> " + std::string(99, 'b') + "\n");
  // Texts without a conversion are copied, cut the same way; "%%" still formats.
  log_printf(f.n.log, "---OLSR_INPUT");
  EXPECT_STREQ(f.n.log.log_text, "---OLSR_INPUT");
#define TEN "0123456789"
  // 120 characters with no conversion in them. The cut keeps the first 99, and index 98 holds '8'
  // because the digits repeat every ten.
  log_printf(f.n.log, TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN);
#undef TEN
  EXPECT_EQ(std::strlen(f.n.log.log_text), 99u);
  EXPECT_EQ(f.n.log.log_text[98], '8');
  log_printf(f.n.log, "100%% sure");
  EXPECT_STREQ(f.n.log.log_text, "100% sure");
}

TEST(log, LineOfExactlyTheRoomIsKeptWholeAndOneMoreIsCut) {
  fixture f;
  // The number of message characters that fit beside the time text. Both writes must come out
  // equally long, the first untouched and the second one character short.
  const size_t room = 255 - f.time_text().size() - 3;  // "> " and the newline
  log_write(f.n.log, std::string(room, 'a').c_str());
  log_write(f.n.log, std::string(room + 1, 'b').c_str());
  const std::string t = f.time_text();
  EXPECT_EQ(f.log(), t + "> " + std::string(room, 'a') + "\n" + t + "> " + std::string(room, 'b') + "\n");
}

TEST(log, NothingIsWrittenBeforeTheLogIsOpen) {
  struct counting_yarl : sim_yarl {
    int writes = 0;
    int write_to_file(int handle, const char* text, int length) override {
      ++writes;
      return sim_yarl::write_to_file(handle, text, length);
    }
  } sim;
  node n(sim);
  // The log has no open handle yet. Both entry points must drop their text without calling the
  // layer and without keeping it for later, as the single write after opening confirms.
  log_write(n.log, "dropped");
  log_printf(n.log, "dropped %d", 2);
  EXPECT_EQ(sim.writes, 0);

  test::scratch_dir dir("kelp_log_");
  ASSERT_TRUE(sim.open_file(&n.log.log_handle, dir.file("kelpd_log.txt").c_str(), 1, 1));
  log_write(n.log, "kept");
  ::close(n.log.log_handle);
  EXPECT_EQ(sim.writes, 1);
  EXPECT_NE(dir.read("kelpd_log.txt").find("> kept\n"), std::string::npos);
}

// The daemon's log writes its lines in blocks: none reaches the file before
// a flush (or a full buffer), all of them in order after it, and a close,
// a reopen or a rotation writes what waits to the file it belongs to.
TEST(log_file, BufferedLinesLeaveTogetherInOrder) {
  // Counts the calls that reach the layer and still passes them on, so the test can check both the
  // number of writes and the contents of the file.
  struct counting_yarl : sim_yarl {
    int writes = 0;
    int write_to_file(int handle, const char* text, int length) override {
      ++writes;
      return sim_yarl::write_to_file(handle, text, length);
    }
  } sim;
  node n(sim);
  test::scratch_dir dir("kelp_log_");
  const std::string path = dir.file("kelpd_log.txt");
  // log_open is used here because log_reopen and the rotation take no path and need the log to
  // know its own.
  ASSERT_TRUE(log_open(n.log, path));
  n.log.buffered = true;
  const char* t = nullptr;
  sim.get_time_str(&t);

  // The 50 lines come to 1690 bytes: ten of 33 and forty of 34. They must fit in the buffer
  // together, or the check for zero writes would fail.
  for (int i = 0; i < 50; ++i) log_printf(n.log, "line %d", i);
  EXPECT_EQ(sim.writes, 0);
  EXPECT_EQ(dir.read("kelpd_log.txt"), "");
  log_flush(n.log);
  EXPECT_EQ(sim.writes, 1);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::string(t) + "> line " + std::to_string(i) + "\n";
  EXPECT_EQ(dir.read("kelpd_log.txt"), expected);

  // A full buffer writes itself; nothing is lost or reordered across it.
  const std::string long_line(200, 'c');
  // 27 is the 24-byte time text, "> " and the newline, so each line takes 227 bytes. The added 1
  // pushes the total past two full buffers, which forces at least two writes on top of the earlier
  // flush and explains the minimum of three.
  size_t lines = 2 * LOG_BUFFER_SIZE / (long_line.size() + 27) + 1;
  for (size_t i = 0; i < lines; ++i) log_write(n.log, long_line.c_str());
  EXPECT_GE(sim.writes, 3);
  log_write(n.log, "before the move");
  // The last line is still waiting in the buffer when the file is renamed. The open descriptor
  // follows the renamed file, so log_reopen has to write the buffer out before it switches, or the
  // line would land in the new file.
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_TRUE(log_reopen(n.log));
  const std::string moved = dir.read("kelpd_log.txt.moved");
  // The last three numbers are the final line: time text, "> ", and 15 characters with their
  // newline.
  EXPECT_EQ(moved.size(), expected.size() + lines * (long_line.size() + 27) + 24 + 2 + 16);
  EXPECT_NE(moved.rfind("> before the move\n"), std::string::npos);

  // The lines take 48 and 49 bytes. The first stays under 60; adding the second would give 97, so
  // the log rotates before taking it.
  n.log.cap = 60;  // one line fits, the second rotates
  log_write(n.log, "first of the new file");
  log_write(n.log, "rotates the one before");
  log_close(n.log);
  std::string older;
  // The rotated file's name carries a date and time, so the test finds it by pattern instead of by
  // a fixed name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (is_log_generation("kelpd_log.txt", e.path().filename().string())) older = e.path().filename().string();
  ASSERT_FALSE(older.empty());
  // This line was still buffered when the rotation came, so it must be written to the old file
  // before that is renamed. The one that caused the rotation reaches the new file through
  // log_close.
  EXPECT_NE(dir.read(older).find("first of the new file"), std::string::npos);
  EXPECT_NE(dir.read("kelpd_log.txt").find("rotates the one before"), std::string::npos);
}

// A layer that throws the log's writes away gets none, and nothing is
// formatted for it.
TEST(log_file, DiscardedLinesAreNotFormatted) {
  struct counting_yarl : sim_yarl {
    int writes = 0, times = 0;
    int write_to_file(int handle, const char* text, int length) override {
      ++writes;
      return sim_yarl::write_to_file(handle, text, length);
    }
    int get_time_str(const char** text) override {
      ++times;
      return sim_yarl::get_time_str(text);
    }
  } sim;
  sim.discard_file_writes = true;
  node n(sim);
  test::scratch_dir dir("kelp_log_");
  ASSERT_TRUE(log_open(n.log, dir.file("kelpd_log.txt")));
  // The log is open, yet no line is wanted because the layer would discard it. Opening alone
  // therefore does not decide whether text gets formatted.
  EXPECT_FALSE(log_wanted(n.log));
  log_printf(n.log, "never %s", "formatted");
  log_write(n.log, "never written");
  log_flush(n.log);
  // An untouched log_text shows that log_printf stopped before formatting, and the zero time count
  // below shows that the clock was not asked either.
  EXPECT_STREQ(n.log.log_text, "");
  EXPECT_EQ(sim.writes + sim.times, 0);
  log_close(n.log);
}

// logrotate moves the file away and sends SIGHUP: the reopened log is a new
// file under the old name. Past its cap the log becomes a dated generation,
// named as logrotate names its own, and the oldest beyond the count go.
TEST(log_file, ReopenFollowsAMovedFileAndTheCapRotates) {
  sim_yarl sim;
  node n(sim);
  test::scratch_dir dir("kelp_log_");
  const std::string path = dir.file("kelpd_log.txt");
  std::ofstream(path) << std::string(100, 'x') << "\n";  // a log from an earlier run
  ASSERT_TRUE(log_open(n.log, path));
  // The size starts from what the file already holds, 100 characters and a newline, so that the
  // cap also counts output from an earlier run.
  EXPECT_EQ(n.log.size, 101u);

  log_write(n.log, "before");
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  log_write(n.log, "into the moved file");  // still the open descriptor's file
  ASSERT_TRUE(log_reopen(n.log));
  log_write(n.log, "after");
  EXPECT_NE(dir.read("kelpd_log.txt.moved").find("> into the moved file\n"), std::string::npos);
  EXPECT_EQ(dir.read("kelpd_log.txt").find("before"), std::string::npos);
  EXPECT_NE(dir.read("kelpd_log.txt").find("> after\n"), std::string::npos);

  // Each line is 24 + 2 + 9 + 1 bytes: three fit in 120, the fourth rotates.
  n.log.cap = 120;
  // Starts again from an empty file. The 32-byte "after" line would otherwise count towards the
  // cap, and the third line would rotate at 32 + 108 = 140 bytes.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(log_reopen(n.log));
  for (const char* m : {"line 0001", "line 0002", "line 0003"}) log_write(n.log, m);
  // Taken before the rotation, so the newest generation can be compared with the exact contents
  // the log had.
  const std::string full = dir.read("kelpd_log.txt");
  // Generations from earlier rotations, the daemon's and logrotate's: the
  // oldest beyond LOG_GENERATIONS goes, other files stay.
  for (const char* old : {"kelpd_log.txt-20200101-000000.gz", "kelpd_log.txt-20200102-000000",
                          "kelpd_log.txt-20200103-000000.gz", "kelpd_log.txt-20200104-000000.gz",
                          "kelpd_log.txt.1", "other-20200101-000000"})
    std::ofstream(dir.file(old)) << "old\n";
  // Would bring the file from 108 to 144 bytes, so the rotation happens first. It adds a fifth
  // matching file to the four made above, and the one dated 20200101 is removed.
  log_write(n.log, "line 0004");
  std::vector<std::string> generations;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (is_log_generation("kelpd_log.txt", e.path().filename().string()))
      generations.push_back(e.path().filename().string());
  // Directory order is unspecified. The date and time in the names have fixed widths, so sorting
  // as text puts the oldest first and the newest last.
  std::sort(generations.begin(), generations.end());
  ASSERT_EQ(generations.size(), LOG_GENERATIONS);
  EXPECT_EQ(generations[0], "kelpd_log.txt-20200102-000000");
  EXPECT_EQ(dir.read(generations.back()), full);
  EXPECT_TRUE(std::filesystem::exists(dir.file("kelpd_log.txt.1")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("other-20200101-000000")));
  EXPECT_NE(full.find("> line 0003\n"), std::string::npos);
  const std::string fresh = dir.read("kelpd_log.txt");
  EXPECT_EQ(fresh.find("line 0003"), std::string::npos);
  EXPECT_NE(fresh.find("> line 0004\n"), std::string::npos);
  // The running size must restart with the new file and include the line just written; a stale
  // value would make the next rotation come too early.
  EXPECT_EQ(n.log.size, fresh.size());
  ::close(n.log.log_handle);
}

TEST(log_file, GenerationNames) {
  // A generation is the log's name, a dash, eight digits, a dash and six digits, with an optional
  // .gz or .xz. The match has to be exact at both ends because rotation deletes files on the
  // strength of it.
  struct {
    const char* name;
    bool generation;
  } cases[] = {
      {"kelpd_log.txt-20261221-174800", true},     {"kelpd_log.txt-20261221-174800.gz", true},
      {"kelpd_log.txt-20261221-174800.xz", true},  {"kelpd_log.txt", false},
      {"kelpd_log.txt.1", false},                  {"kelpd_log.txt.1.gz", false},
      {"kelpd_log.txt-20261221", false},           {"kelpd_log.txt-2026122a-174800", false},
      {"kelpd_log.txt-20261221-174800x", false},   {"xkelpd_log.txt-20261221-174800", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_log_generation("kelpd_log.txt", c.name), c.generation) << c.name;
}

TEST(open_socket, ConfiguresAndBinds) {
  fixture f;
  EXPECT_EQ(f.open(), 3);
  // The later receive-buffer counts build on this one: one call for broadcast plus one for each
  // buffer size tried.
  EXPECT_EQ(f.sim.setsockopt_calls, 2);  // broadcast, then the receive buffer once
  EXPECT_EQ(f.sim.last_rcvbuf, 130048);
  EXPECT_EQ(f.log(), "");
  EXPECT_EQ(f.n.err.text(), "");
}

TEST(open_socket, ReceiveBufferSteps) {
  // Each refusal lowers the requested size by 1024, and calls is the broadcast call plus every
  // try. After 119 refusals the 120th try asks for 130048 - 119 * 1024 = 8192 and succeeds. With
  // -1 that last try fails as well, so the count is still 121 and just the log line tells the two
  // apart.
  struct {
    int refusals;
    int calls;
    int last_size;
    bool logged;
  } cases[] = {
      {1, 3, 130048 - 1024, false},
      {3, 5, 130048 - 3 * 1024, false},
      {119, 121, 8192, false},
      {-1, 121, 8192, true},  // every size refused: 120 tries, one line, still bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    fixture f;
    f.sim.fail("setsockopt_rcvbuf", c.refusals);
    EXPECT_EQ(f.open(), 3);
    EXPECT_EQ(f.sim.setsockopt_calls, c.calls);
    EXPECT_EQ(f.sim.last_rcvbuf, c.last_size);
    EXPECT_EQ(f.log(),
              c.logged ? f.time_text() + "> setsockopt SO_RCVBUF: " + std::strerror(EIO) + "\n\n" : "");
    // A refused buffer size is not fatal: the socket is still returned and nothing goes to the
    // error stream.
    EXPECT_EQ(f.n.err.text(), "");
  }
}

TEST(open_socket, FatalFailures) {
  std::string why = std::strerror(EIO);
  // All three failures are logged and return -1, but a refused broadcast option prints nothing on
  // the error stream, hence its empty err.
  struct {
    const char* call;
    std::string err, logged;
  } cases[] = {
      {"create_socket", "socket: " + why + "\n", "socket: " + why + "\n"},
      {"setsockopt_broadcast", "", "setsockopt SO_BROADCAST: " + why + "\n"},
      {"bind", "bind: " + why + "\n", "bind: " + why + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fixture f;
    f.sim.fail(c.call);
    EXPECT_EQ(f.open(), -1);
    EXPECT_EQ(f.n.err.text(), c.err);
    // The logged text carries its own newline and log_write adds another, so the expected entry
    // ends in two.
    EXPECT_EQ(f.log(), f.time_text() + "> " + c.logged + "\n");
  }
}

// The fill byte and the sender mark each datagram, so a test can tell which one arrived and
// whether its bytes are intact.
sim_datagram datagram(size_t size, uint8_t fill, const char* from = "10.0.0.2") {
  sim_datagram d;
  d.from.sin_family = AF_INET;
  d.from.sin_port = htons(698);
  d.from.sin_addr.s_addr = ::inet_addr(from);
  d.bytes.assign(size, fill);
  return d;
}

struct receiver : fixture {
  struct got {
    std::string from;
    std::vector<uint8_t> bytes;
  };
  std::vector<got> inputs;
  // Runs one receive pass and records what the callback is handed. The bytes are copied into a
  // vector, so the records do not depend on the pointer once the callback has returned.
  void pass() {
    receive_packets(n, 3, [this](const sockaddr_in& from, const uint8_t* bytes, int length) {
      EXPECT_EQ(ntohs(from.sin_port), 698);
      inputs.push_back({addr_str(from.sin_addr.s_addr).s, std::vector<uint8_t>(bytes, bytes + length)});
    });
  }
};

TEST(receive_pass, HandsEveryWaitingDatagramThenStopsSilently) {
  receiver r;
  r.sim.deliver(datagram(12, 1, "10.0.0.2"));
  r.sim.deliver(datagram(516, 2, "10.0.0.3"));
  r.sim.deliver(datagram(1, 3, "10.0.0.4"));
  r.pass();
  ASSERT_EQ(r.inputs.size(), 3u);
  EXPECT_EQ(r.inputs[0].from, "10.0.0.2");
  EXPECT_EQ(r.inputs[0].bytes, std::vector<uint8_t>(12, 1));
  EXPECT_EQ(r.inputs[1].from, "10.0.0.3");
  EXPECT_EQ(r.inputs[1].bytes, std::vector<uint8_t>(516, 2));  // the largest datagram, whole
  EXPECT_EQ(r.inputs[2].bytes, std::vector<uint8_t>(1, 3));
  // Running out of datagrams is the normal end of a pass and must not be reported as a receive
  // error.
  EXPECT_EQ(r.n.err.text(), "");
}

TEST(receive_pass, EndsEarly) {
  // first_size is the size of the second datagram delivered. At 517 bytes, one over the largest
  // accepted, it ends the pass with an error line; at zero bytes it ends the pass silently.
  struct {
    const char* what;
    size_t first_size;
    std::string err;
  } cases[] = {
      {"too long", 517, std::string("recvfrom: ") + std::strerror(EMSGSIZE) + "\n"},
      {"empty", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver r;
    r.sim.deliver(datagram(10, 1));
    r.sim.deliver(datagram(c.first_size, 2));
    r.sim.deliver(datagram(10, 3));
    r.pass();
    ASSERT_EQ(r.inputs.size(), 1u);
    EXPECT_EQ(r.n.err.text(), c.err);
    // The rest waits for the next pass.
    ASSERT_EQ(r.sim.inbox.size(), 1u);
    r.pass();
    ASSERT_EQ(r.inputs.size(), 2u);
    EXPECT_EQ(r.inputs[1].bytes, std::vector<uint8_t>(10, 3));
  }
}

TEST(receive_pass, ReportsOtherReceiveErrors) {
  receiver r;
  r.sim.deliver(datagram(10, 1));
  r.sim.fail("recvfrom", 1);
  r.pass();
  // The failure is set for one call, so a pass that retried would have received the waiting
  // datagram. Empty inputs show that it ends at the first error.
  EXPECT_TRUE(r.inputs.empty());
  EXPECT_EQ(r.n.err.text(), std::string("recvfrom: ") + std::strerror(EIO) + "\n");
}

TEST(receive_pass, OnePassHandlesAtMostTheCap) {
  receiver r;
  // Queues 44 more than one pass may take. The fill value wraps past 255, which does no harm
  // because this test looks at counts alone.
  for (int i = 0; i < MAX_DATAGRAMS_PER_PASS + 44; ++i) r.sim.deliver(datagram(8, static_cast<uint8_t>(i)));
  r.pass();
  EXPECT_EQ(r.inputs.size(), static_cast<size_t>(MAX_DATAGRAMS_PER_PASS));
  EXPECT_EQ(r.sim.inbox.size(), 44u);
  EXPECT_EQ(r.n.err.text(), "");
  // The cap applies to each pass, so the 44 left over are handled by the next one and none is
  // lost.
  r.pass();
  EXPECT_EQ(r.inputs.size(), static_cast<size_t>(MAX_DATAGRAMS_PER_PASS + 44));
}

}  // namespace
}  // namespace kelp
