// Trace levels, event lines, trace file handling, packet histories and the
// packet dump. Dumps are compared with golden files under tests/golden/;
// KELP_UPDATE_GOLDEN=1 rewrites them from the current output.
#include "trace/trace.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using bytes = std::vector<uint8_t>;

using test::read_file;

// The dump prints buffer locations; they differ from run to run.
std::string mask_pointers(const std::string& s) {
  // Copies the text piece by piece and replaces the value after a key, so that "cp=0x7f10
  // packet=(nil)" becomes "cp=PTR packet=PTR".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t key = std::string::npos;
    // The nearer of the two keys is taken; a search for one alone would skip the other when that
    // comes first.
    for (const char* k : {"cp=", "packet="}) {
      size_t at = s.find(k, i);
      if (at != std::string::npos && (key == std::string::npos || at < key)) key = at;
    }
    if (key == std::string::npos) break;
    size_t value = s.find('=', key) + 1;
    size_t end = value;
    if (s.compare(value, 5, "(nil)") == 0) {
      end = value + 5;
    } else if (s.compare(value, 2, "0x") == 0) {
      end = value + 2;
      while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
    }
    out.append(s, i, value - i);
    // A value in neither form is left as it stands. The position still moves past the '=', so the
    // loop always advances.
    if (end > value) out += "PTR";
    i = end;
  }
  out.append(s, i, std::string::npos);
  return out;
}

// With KELP_UPDATE_GOLDEN set to 1 the file is written and nothing is compared, so such a run
// passes whatever the output is. A missing file ends this helper by its ASSERT, not the test that
// called it.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KELP_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("KELP_UPDATE_GOLDEN");
  if (update && std::strcmp(update, "1") == 0) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run with KELP_UPDATE_GOLDEN=1";
  EXPECT_EQ(read_file(path), actual) << "golden " << name << " differs (KELP_UPDATE_GOLDEN=1 rewrites it)";
}

sockaddr_in peer(const char* address, uint16_t port = 698) { return test::sa(address, port); }

// The node n, the simulated system sys and the directory dir come from the base. The destructor
// here runs before the base is torn down, so trace_off still finds the node and its open file.
class trace_test : public test::dir_test {
 protected:
  trace_test() : dir_test("kelp_trace_") {}
  ~trace_test() override {
    trace_off(n);  // closes a trace file left open
  }
  std::string file(const char* name) { return read_file(dir + "/" + name); }
  // The node's trace on standard error at the full contents level.
  void dump_level() {
    trace_to_stderr(n);
    // Four steps lead to {1,2,0,1}, the first level that shows contents. The announcements they
    // print are then discarded, so that dump() returns the dump alone.
    for (int i = 0; i < 4; ++i) trace_next_level(n);
    n.err.take();
  }
  std::string dump(const bytes& d, const char* direction = "from", const char* from = "10.0.0.2") {
    trace_dump_packet(n, direction, peer(from), d.data(), static_cast<int>(d.size()));
    return n.err.take();
  }
};

// The four trace counters as one value, so that a single EXPECT_EQ compares them and the operator
// below prints them when they differ.
struct levels {
  int enabled, packets, history, contents;
  friend bool operator==(const levels&, const levels&) = default;
};
levels levels_of(const node& n) {
  return {n.trace.trace_enabled, n.trace.trace_packets, n.trace.trace_history, n.trace.trace_contents};
}
std::ostream& operator<<(std::ostream& o, const levels& l) {
  return o << "{" << l.enabled << "," << l.packets << "," << l.history << "," << l.contents << "}";
}

TEST_F(trace_test, steps_walk_the_levels_and_announce_each_on_the_stream) {
  // -t without a trace file, stepped well past the contents level.
  trace_to_stderr(n);
  // The first step only enables. After that the steps alternate: one raises packets, and from its
  // second time on contents too, while history goes back to 0; the next sets history to 1.
  const levels expected[] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 2, 0, 1},
                             {1, 2, 1, 1}, {1, 3, 0, 2}, {1, 3, 1, 2}};
  // Row i holds what step i + 1 prints. Enabling alone prints nothing, and a step that raises both
  // packets and contents announces the contents only.
  const char* lines[] = {"",
                         "Tracing packets started Mon Dec 21 07:04:53 2026\n",
                         "Tracing history started Mon Dec 21 07:04:53 2026\n",
                         "Tracing packet contents started Mon Dec 21 07:04:53 2026\n",
                         "Tracing history started Mon Dec 21 07:04:53 2026\n",
                         "Tracing packet contents started Mon Dec 21 07:04:53 2026\n",
                         "Tracing history started Mon Dec 21 07:04:53 2026\n"};
  for (int i = 0; i < 7; ++i) {
    trace_next_level(n);
    EXPECT_EQ(levels_of(n), expected[i]) << "step " << i + 1;
    EXPECT_EQ(n.err.take(), lines[i]) << "step " << i + 1;
  }
}

TEST_F(trace_test, trace_file_alone_enables_event_lines_only) {
  // The simulated clock counts milliseconds from 07:04:53, so 3000 gives the 07:04:56 in the file.
  sys.now_ms() = 3000;
  trace_on(n, "t.trc");
  EXPECT_EQ(levels_of(n), (levels{1, 0, 0, 0}));
  EXPECT_EQ(n.now.tv_sec, 3);  // the clock was read
  EXPECT_EQ(sys.std_redirects, 1);
  EXPECT_EQ(file("t.trc"), "Tracing enabled Mon Dec 21 07:04:56 2026\n");
}

TEST_F(trace_test, trace_on_while_a_file_is_open_only_raises_the_level) {
  trace_on(n, "first.trc");
  // What a TRACE ON message does: open, then three steps.
  trace_on(n, "second.trc");
  // trace_on has already left {1,0,0,0}, so three steps end where four do after trace_to_stderr.
  for (int i = 0; i < 3; ++i) trace_next_level(n);
  EXPECT_FALSE(std::filesystem::exists(dir + "/second.trc"));
  EXPECT_EQ(levels_of(n), (levels{1, 2, 0, 1}));
  EXPECT_EQ(file("first.trc"),
            "Tracing enabled Mon Dec 21 07:04:53 2026\n"
            "Tracing packets started Mon Dec 21 07:04:53 2026\n"
            "Tracing history started Mon Dec 21 07:04:53 2026\n"
            "Tracing packet contents started Mon Dec 21 07:04:53 2026\n");
}

TEST_F(trace_test, trace_on_message_after_dash_t_opens_no_file) {
  trace_to_stderr(n);
  // This step enables tracing without printing a line. trace_on then finds a stream in use and
  // changes nothing, so the three steps below complete the four that lead to {1,2,0,1}.
  trace_next_level(n);
  trace_on(n, "x.trc");
  EXPECT_FALSE(std::filesystem::exists(dir + "/x.trc"));
  for (int i = 0; i < 3; ++i) trace_next_level(n);
  EXPECT_EQ(levels_of(n), (levels{1, 2, 0, 1}));
}

TEST_F(trace_test, trace_off_points_standard_streams_at_null_and_a_new_file_can_follow) {
  trace_off(n);  // off already: nothing at all
  EXPECT_EQ(sys.std_nulled, 0);

  trace_on(n, "a.trc");
  trace_next_level(n);
  // 61 seconds after 07:04:53 is 07:05:54, the time in the closing line and in the first line of
  // the next file.
  sys.now_ms() = 61000;
  trace_off(n);
  EXPECT_EQ(sys.std_nulled, 1);
  EXPECT_FALSE(n.trace.open);
  EXPECT_EQ(levels_of(n), (levels{0, 0, 0, 0}));
  EXPECT_EQ(file("a.trc"),
            "Tracing enabled Mon Dec 21 07:04:53 2026\n"
            "Tracing packets started Mon Dec 21 07:04:53 2026\n"
            "Tracing disabled Mon Dec 21 07:05:54 2026\n");

  trace_on(n, "b.trc");
  EXPECT_TRUE(n.trace.open);
  EXPECT_EQ(file("b.trc"), "Tracing enabled Mon Dec 21 07:05:54 2026\n");
}

TEST_F(trace_test, reopen_moves_the_trace_onto_a_new_file_of_the_same_name) {
  trace_reopen(n);  // no file open: nothing to do
  trace_on(n, "a.trc");
  // An open file stays the same file through a rename, so without the reopen later lines would go
  // on into a.trc.1.
  ASSERT_EQ(::rename((dir + "/a.trc").c_str(), (dir + "/a.trc.1").c_str()), 0);
  trace_reopen(n);
  trace_next_level(n);
  EXPECT_EQ(file("a.trc.1"), "Tracing enabled Mon Dec 21 07:04:53 2026\n");
  // The new file begins with the next line traced; reopening itself writes no "Tracing enabled"
  // line.
  EXPECT_EQ(file("a.trc"), "Tracing packets started Mon Dec 21 07:04:53 2026\n");
  EXPECT_EQ(sys.std_redirects, 2);  // the standard streams follow the new file
}

TEST_F(trace_test, trace_off_on_standard_error_leaves_the_process_stream_open) {
  // The node's standard error is a real stdio stream here: closing it would
  // make the write below a use after free.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  n.err = stream::of_file(f);
  trace_to_stderr(n);
  trace_next_level(n);
  trace_off(n);
  EXPECT_EQ(sys.std_nulled, 1);
  EXPECT_FALSE(n.trace.open);
  EXPECT_EQ(trace_stream(n), nullptr);
  EXPECT_GT(std::fprintf(f, "still open\n"), 0);
  std::rewind(f);
  char buf[128] = {};
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
  EXPECT_STREQ(buf, "Tracing disabled Mon Dec 21 07:04:53 2026\nstill open\n");
  std::fclose(f);
}

TEST_F(trace_test, a_detached_node_prints_into_the_trace_file_while_tracing) {
  // A null sink stands for the output of a detached node. trace_on redirects the process's
  // standard streams to the file, so n.out reaches the file by way of stdout. trace_off puts the
  // null sink back, and n.err, which was no null sink, is still the capture.
  n.out = stream::null_sink();
  trace_on(n, "d.trc");
  EXPECT_EQ(n.out.file(), stdout);
  trace_off(n);
  EXPECT_TRUE(n.out.is_null());
  EXPECT_TRUE(n.err.is_capture());
}

TEST_F(trace_test, a_file_that_cannot_be_opened_is_logged_and_tracing_stays_as_it_was) {
  std::string log = dir + "/kelpd_log.txt";
  ASSERT_TRUE(sys.open_file(&n.log.log_handle, log.c_str(), 1, 1));
  // Two steps give {1,1,0,0}, which the failed trace_on must neither raise nor reset.
  trace_next_level(n);
  trace_next_level(n);
  // A name from the network that is a symbolic link is refused.
  std::filesystem::create_symlink(dir + "/target", dir + "/link.trc");
  // The third argument marks a name that came over the network. The link points at a file that
  // does not exist, so following it would create target; that target is absent below shows that it
  // was not followed.
  trace_on(n, "link.trc", true);
  EXPECT_EQ(levels_of(n), (levels{1, 1, 0, 0}));
  EXPECT_FALSE(n.trace.open);
  EXPECT_EQ(sys.std_redirects, 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/target"));
  ::close(n.log.log_handle);
  EXPECT_NE(file("kelpd_log.txt").find("Cannot syslog to link.trc: error "), std::string::npos)
      << file("kelpd_log.txt");
}

TEST_F(trace_test, a_symbolic_link_from_the_command_line_is_followed) {
  std::filesystem::create_symlink(dir + "/target", dir + "/link.trc");
  trace_on(n, "link.trc");
  EXPECT_TRUE(n.trace.open);
  EXPECT_NE(file("target").find("Tracing enabled"), std::string::npos);
}

TEST_F(trace_test, events_of_one_moment_share_a_time_header) {
  trace_on(n, "e.trc");
  n.now = {5, 250000};
  sys.now_ms() = 5250;
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.2"), nullptr, 0);
  trace_event(n, "CHANGE NEIGHBOR STATUS : MPR ", ::inet_addr("10.0.0.2"), nullptr, 0);
  // One microsecond is enough for a new header, since moments are compared by n.now. The text of
  // the header comes from the system clock instead: 07:04:53 plus 7 seconds is 07:05:00.
  n.now = {5, 250001};
  sys.now_ms() = 7000;
  trace_event(n, "DELETE NEIGHBOR", ::inet_addr("10.0.0.3"), nullptr, 0);
  EXPECT_EQ(file("e.trc"),
            "Tracing enabled Mon Dec 21 07:04:53 2026\n"
            "\nMon Dec 21 07:04:58:\n"
            "ADD NEIGHBOR address : 10.0.0.2,  timer 0\n"
            "CHANGE NEIGHBOR STATUS : MPR  address : 10.0.0.2,  timer 0\n"
            "\nMon Dec 21 07:05:00:\n"
            "DELETE NEIGHBOR address : 10.0.0.3,  timer 0\n");
}

TEST_F(trace_test, missing_time_text_is_reported_and_the_previous_one_is_used) {
  trace_to_stderr(n);
  trace_next_level(n);
  n.now = {1, 0};
  sys.now_ms() = 1000;
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.2"), nullptr, 0);
  n.err.take();
  // Makes the next get_time_str call fail. A header is still due because n.now changed, and it
  // shows the text of the last good call, 07:04:54, where the clock would give 07:05:02.
  sys.fail("get_time_str", 1);
  n.now = {9, 0};
  sys.now_ms() = 9000;
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.3"), nullptr, 0);
  EXPECT_EQ(n.err.take(),
            "Unable to get current time string\n"
            "\nMon Dec 21 07:04:54:\n"
            "ADD NEIGHBOR address : 10.0.0.3,  timer 0\n");
  // Without a time text the closing line is left out.
  sys.fail("get_time_str", 1);
  trace_off(n);
  EXPECT_EQ(n.err.take(), "Unable to get current time string\n");
}

TEST_F(trace_test, a_write_error_stops_tracing) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full opens like an ordinary file but refuses written data for lack of space. trace_on
  // therefore succeeds, and the event is where the error takes effect.
  trace_on(n, "/dev/full");
  ASSERT_TRUE(n.trace.open);
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.2"), nullptr, 0);
  EXPECT_FALSE(n.trace.open);
  EXPECT_EQ(n.trace.trace_enabled, 0);
  EXPECT_EQ(sys.std_nulled, 1);
}

// The worked example datagrams of the wire format.
const bytes hello_example = {0x00, 0x1C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x18, 0x00, 0x05,
                             0x00, 0x02, 0x02, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x00, 0x02,
                             0x03, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x00, 0x03};
const bytes tc_gateway_example = {0x00, 0x2C, 0x00, 0x00, 0x02, 0x01, 0x00, 0x28, 0x00, 0x07, 0x00,
                                  0x03, 0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0A, 0x00,
                                  0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x04, 0x0A,
                                  0x00, 0x00, 0x01, 0xC0, 0xA8, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0x00};

TEST_F(trace_test, dumps_of_each_message_type_match_their_golden_files) {
  dump_level();
  // 125 seconds after 07:04:53 is 07:06:58, the time expected in the bad type line below.
  sys.now_ms() = 125000;
  expect_golden("dump_hello.txt", dump(hello_example));

  const std::string tc = dump(tc_gateway_example, "to", "10.0.0.255");
  // Counted apart from the golden file, which an update run would rewrite with whatever is
  // printed.
  size_t mprs = 0;
  for (size_t at = tc.find("MPRS address "); at != std::string::npos; at = tc.find("MPRS address ", at + 1))
    ++mprs;
  EXPECT_EQ(mprs, 5u);  // two selectors and the gateway record's three words
  expect_golden("dump_tc_gateway.txt", tc);

  // UPDATE NEIGHBORHOOD: add 10.0.0.7 and 10.0.0.8, remove 10.0.0.9.
  const bytes update = {0x00, 0x20, 0x00, 0x00, 0x08, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x00, 0x0C, 0x0A, 0x00, 0x00, 0x07, 0x0A, 0x00,
                        0x00, 0x08, 0x02, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x00, 0x09};
  expect_golden("dump_update_neighborhood.txt", dump(update, "from", "127.0.0.1"));

  // TRACE ON with the name "run.trc" padded to the datagram's size.
  const bytes trace_on_msg = {0x00, 0x10, 0x00, 0x00, 0x06, 0x00, 0x00, 0x0C,
                              'r',  'u',  'n',  '.',  't',  'r',  'c',  0x00};
  expect_golden("dump_trace_on.txt", dump(trace_on_msg, "from", "127.0.0.1"));

  // Header-only messages: HELLO REQUEST, ROUTE REQUEST, a ROUTE RESPONSE entry, TRACE OFF.
  const bytes control = {0x00, 0x20, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04, 0x04, 0x00, 0x00,
                         0x04, 0x05, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00,
                         0x00, 0x05, 0x0A, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x04};
  expect_golden("dump_control.txt", dump(control, "from", "127.0.0.1"));

  // A HELLO, then a message of type 9, then a TC that is never shown.
  bytes bad(hello_example.begin(), hello_example.end());
  const bytes ninth = {0x09, 0x00, 0x00, 0x08, 0xDE, 0xAD, 0xBE, 0xEF};
  bad.insert(bad.end(), ninth.begin(), ninth.end());
  // The first four bytes belong to the packet, not to the message, and are left out. The total is
  // 28 + 8 + 40 = 76 bytes, which fits the single length byte patched below and is the size in the
  // expected line.
  bad.insert(bad.end(), tc_gateway_example.begin() + 4, tc_gateway_example.end());
  bad[1] = static_cast<uint8_t>(bad.size());
  const std::string shown = dump(bad);
  EXPECT_NE(shown.find("Bad packet type  0x9 from 10.0.0.2 Mon Dec 21 07:06:58\nsize=76 cp=0x"),
            std::string::npos)
      << shown;
  // The dump ends at the unknown type, although a whole TC follows it.
  EXPECT_EQ(shown.find("TC MSG"), std::string::npos);
  expect_golden("dump_bad_type.txt", mask_pointers(shown));
}

TEST_F(trace_test, the_bad_type_line_shows_the_dumped_bytes_and_the_output_packet) {
  dump_level();
  const bytes d = {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
  char expected[128];
  // cp is the start of the dumped bytes, not of the message with the bad type, and size covers all
  // 8 of them; packet is the node's own output buffer. Printing with %p here gives the same form
  // as the dump.
  std::snprintf(expected, sizeof expected, "size=8 cp=%p packet=%p\n", static_cast<const void*>(d.data()),
                static_cast<const void*>(n.packet));
  EXPECT_NE(dump(d).find(expected), std::string::npos);
}

TEST_F(trace_test, dump_stops_at_sizes_that_make_no_progress_and_at_the_end_of_the_bytes) {
  dump_level();
  // what names the case in a failure. ends_with is the tail of the output and so shows where the
  // dump stopped; messages is the number of messages announced before that.
  struct one_case {
    const char* what;
    bytes d;
    const char* ends_with;
    int messages;  // "Message type:" lines
  };
  // A message size of 0 would bring up the same message for ever, so the dump stops and the one
  // behind it is not reached: 1 message. A link size of 0 ends only the links; the size of the
  // message still leads on to the next, hence 2. Where a block runs past the bytes, the last
  // complete field is the last one printed: one neighbor address, or the hop count.
  const one_case cases[] = {
      {"message_size 0",
       {0x00, 0x0C, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04},
       "Next message:  0 \n\n",
       1},
      {"message_size 3",
       {0x00, 0x0C, 0x00, 0x00, 0x04, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x04},
       "Next message:  3 \n\n",
       1},
      {"link_size 0, next message still shown",
       {0x00, 0x14, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x01,
        0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x04},
       "Next message:  4 \n\n",
       2},
      {"link_size 2",
       {0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02},
       "Link type:  2 \nNext link type:  2 \n",
       1},
      {"packet_length beyond the bytes",
       {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01},
       "Packet seq number:  1 \n",
       1},
      {"link block beyond the bytes",
       {0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x3C, 0x00, 0x01, 0x00,
        0x01, 0x02, 0x00, 0x00, 0x30, 0x0A, 0x00, 0x00, 0x02, 0x0A, 0x00},
       "Neighbor addr 10.0.0.2\n",
       1},
      {"TC cut inside its header",
       {0x00, 0x30, 0x00, 0x00, 0x02, 0x01, 0x00, 0x2C, 0x00, 0x07, 0x00,
        0x03, 0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0A, 0x00},
       "Hop Count:  16 \n",
       1},
      {"header cut after the type",
       {0x00, 0x30, 0x00, 0x00, 0x01, 0x00},
       "\n             --------------------         ",
       0},
      {"TRACE ON without a zero byte",
       {0x00, 0x0B, 0x00, 0x00, 0x06, 0x00, 0x00, 0x07, 'a', 'b', 'c'},
       "\tfile=        abc\n",
       1},
      {"fewer bytes than a packet length", {0x00}, "\n********** Packet length:  0 **********\n", 0},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so that the sanitizer build sees any read past it.
    auto* copy = new uint8_t[c.d.size()];
    std::memcpy(copy, c.d.data(), c.d.size());
    trace_dump_packet(n, "from", peer("10.0.0.2"), copy, static_cast<int>(c.d.size()));
    delete[] copy;
    const std::string out = n.err.take();
    const std::string tail = c.ends_with;
    // The length is compared first because size() is unsigned: with an output shorter than the
    // tail the start position would wrap.
    EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
        << c.what << ":\n"
        << out;
    int messages = 0;
    for (size_t at = out.find("Message type:"); at != std::string::npos;
         at = out.find("Message type:", at + 1))
      ++messages;
    EXPECT_EQ(messages, c.messages) << c.what;
  }
}

TEST_F(trace_test, packets_level_without_contents_prints_nothing) {
  trace_to_stderr(n);
  trace_next_level(n);
  trace_next_level(n);
  n.err.take();
  EXPECT_EQ(dump(hello_example), "");
  trace_next_level(n);  // history: still no contents
  n.err.take();
  EXPECT_EQ(dump(hello_example), "");
}

// An empty HELLO whose seq tells the dumps apart.
bytes numbered(int i) {
  return {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, static_cast<uint8_t>(i), 0x00, 0x00};
}

TEST_F(trace_test, history_keeps_the_last_fifty_and_a_dump_consumes_them) {
  interface iface;
  iface.name = "eth0";
  // traceinit ties each history to its interface, but creates no slots while the history level is
  // off.
  traceinit(n, iface);
  // Tracing is off: the slots wait for the first datagram recorded.
  EXPECT_TRUE(iface.input_history.records.empty());
  EXPECT_EQ(iface.output_history.owner, &iface);
  dump_level();

  trace_dump_history(n, "from", iface.input_history);
  trace_dump_history(n, "to", iface.output_history);
  EXPECT_EQ(n.err.take(), "Input: no packets.\nOutput: no packets.\n");

  // 51 datagrams go into 50 slots: number 51 takes the place of number 1, so the dump begins at 2.
  // The first record call also creates the slots that traceinit left out.
  for (int i = 1; i <= 51; ++i) {
    bytes d = numbered(i);
    trace_record_packet(iface.input_history, peer("10.0.0.2"), d.data(), static_cast<int>(d.size()));
  }
  EXPECT_EQ(iface.input_history.count, 50);
  ASSERT_EQ(iface.input_history.records.size(), 50u);
  trace_dump_history(n, "from", iface.input_history);
  const std::string out = n.err.take();
  ASSERT_EQ(out.rfind("Input trace:\n", 0), 0u) << out;
  std::vector<int> seqs;
  // The label is 20 characters long, so the number starts 20 past the match. The text is searched
  // from front to back, so seqs also proves the order, oldest first.
  for (size_t at = out.find("Packet seq number:  "); at != std::string::npos;
       at = out.find("Packet seq number:  ", at + 1))
    seqs.push_back(std::atoi(out.c_str() + at + 20));
  std::vector<int> expected;
  for (int i = 2; i <= 51; ++i) expected.push_back(i);
  EXPECT_EQ(seqs, expected);

  trace_dump_history(n, "from", iface.input_history);
  // A history emptied by a dump prints its title with nothing under it; "no packets" is the text
  // for one in which nothing was recorded, as above.
  EXPECT_EQ(n.err.take(), "Input trace:\n");
}

// The node's interfaces get their slots when the history level is reached,
// and an interface built while it is on gets them at once.
TEST_F(trace_test, history_level_gives_the_interfaces_their_slots) {
  // The interface has to be in the node's list for the level change to reach it. The one named
  // later is not in the list and depends on traceinit alone.
  n.interface_list.push_back(std::make_unique<interface>());
  interface& first = *n.interface_list.back();
  traceinit(n, first);
  trace_to_stderr(n);
  trace_next_level(n);
  trace_next_level(n);  // packets
  EXPECT_TRUE(first.input_history.records.empty());
  trace_next_level(n);  // history
  EXPECT_EQ(first.input_history.records.size(), 50u);
  EXPECT_EQ(first.output_history.records.size(), 50u);
  interface later;
  traceinit(n, later);
  EXPECT_EQ(later.output_history.records.size(), 50u);
  EXPECT_EQ(n.trace.trace_history, 1);
}

TEST_F(trace_test, history_slots_keep_their_buffers) {
  interface iface;
  traceinit(n, iface);
  packet_history& ring = iface.input_history;
  // 40, then 32, then 60 bytes: a shorter copy has to fit into the slot's buffer, a longer one has
  // to make it grow.
  bytes big(40, 0x11), small(32, 0x22), bigger(60, 0x33);
  for (int i = 0; i < 50; ++i) trace_record_packet(ring, peer("10.0.0.2"), big.data(), 40);
  std::vector<const uint8_t*> buffers;
  for (const auto& slot : ring.records) buffers.push_back(slot.copy.data());
  for (int i = 0; i < 50; ++i) trace_record_packet(ring, peer("10.0.0.3"), small.data(), 32);
  for (size_t i = 0; i < 50; ++i) {
    // An unchanged address shows that the shorter copy went into the buffer the slot already had.
    EXPECT_EQ(ring.records[i].copy.data(), buffers[i]);
    EXPECT_EQ(ring.records[i].size, 32);
    EXPECT_EQ(ring.records[i].copy[31], 0x22);
  }
  // After 100 records the ring of 50 is back at slot 0, so this one lands there and the next in
  // slot 1.
  trace_record_packet(ring, peer("10.0.0.4"), bigger.data(), 60);
  EXPECT_EQ(ring.records[0].size, 60);
  EXPECT_EQ(ring.records[0].copy[59], 0x33);
  // A null pointer with size 0 is accepted: it uses up a slot, which still keeps the peer.
  trace_record_packet(ring, peer("10.0.0.4"), nullptr, 0);
  EXPECT_EQ(ring.records[1].size, 0);
  EXPECT_EQ(ring.records[1].peer.sin_addr.s_addr, ::inet_addr("10.0.0.4"));
}

TEST_F(trace_test, an_event_with_an_interface_dumps_its_input_history_at_the_history_only_level) {
  interface iface;
  iface.name = "wlan0";
  traceinit(n, iface);
  trace_to_stderr(n);
  // Set by hand, because the steps turn history on only once packets is at least 1, and here
  // packets must stay 0.
  n.trace.trace_enabled = 1;
  n.trace.trace_history = 1;
  n.now = {1, 0};
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.2"), &iface, 0);
  EXPECT_EQ(n.err.text().find("*** Packet history"), std::string::npos);  // nothing recorded
  n.err.take();

  bytes d = numbered(4);
  // A record in the output history is enough to start the dump, but only the input history is
  // shown, so this datagram does not appear.
  trace_record_packet(iface.output_history, peer("10.0.0.255"), d.data(), 12);
  // n.now has not moved since the event before, so no time header precedes the line.
  trace_event(n, "ADD NEIGHBOR", ::inet_addr("10.0.0.2"), &iface, 0);
  EXPECT_EQ(n.err.take(),
            "ADD NEIGHBOR address : 10.0.0.2,  timer 0\n"
            "*** Packet history for interface wlan0 ***\n"
            "Input: no packets.\n"
            "*** end packet history ***\n");
}

}  // namespace
}  // namespace kelp
