// Start-up and the command line, the gateway file, the relaunch and the
// main loop's tick grid, on the simulated layer.
#include "daemon/startup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/build.hpp"
#include "daemon/gateway_file.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/timer.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

// Compared byte for byte as the start of standard error, so any change to the printed text must be
// made here too.
const std::string USAGE =
    "usage: kelpd [ -s ] [ -q ] [ -d ] [ -t ] [ -i 'interface file'] [ -g ] [ 'trace file' ]\n";
// This cannot be built as USAGE with a line in front: here the option reads -i 'interface', there
// -i 'interface file'.
const std::string USAGE_NO_INTERFACE =
    "You must define an interface!\n"
    "usage: kelpd [ -s ] [ -q ] [ -d ] [ -t ] [ -i 'interface'] [ -g ] [ 'trace file' ]\n";

using test::ip;
using test::text;

// A node in its own directory with a loopback and one /24 device, ready for olsr_startup. The
// clock starts at 12345, not at a multiple of the 2000 ms tick, so a tick grid counted from zero
// and one counted from the start give different numbers: the first tick is expected at 14345.
struct daemon_fixture : test::dir_node {
  daemon_fixture() : dir_node("kelp_start_") {
    sim.add_device("lo", "127.0.0.1", "255.0.0.0");
    sim.add_device("veth0", "10.0.0.1", "255.255.255.0");
    sim.now_ms() = 12345;
  }
  // Start-up leaves the log and the routes file open on the node. A test here builds a fixture per
  // case, so they are closed to keep descriptors from piling up; routes_handle is closed only
  // above 2, which spares the process's own standard streams.
  ~daemon_fixture() {
    if (n.log.log_handle >= 0) ::close(n.log.log_handle);
    if (n.routes_handle > 2) ::close(n.routes_handle);
  }
  // Puts the program name in front, as in argv, and runs the whole start-up. An empty result means
  // that the node is ready for the main loop; a number is the status with which the process would
  // end. The arguments are taken by value because the list is changed.
  std::optional<int> start(std::vector<std::string> args) {
    args.insert(args.begin(), "kelpd");
    return olsr_startup(n, args);
  }
};

// Each error prints the fixed text, then one line that names the cause. The
// detached parent checks the same things before it relaunches, so every case
// runs both in the foreground (-d) and as the parent, which starts no copy.
TEST(command_line, ErrorsEndWithTheTextADetailLineAndTheStatus) {
  // An empty err or out means different things: an empty err leaves the prefix check trivially
  // true, so that the whole of standard error is taken as the detail line, while an empty out
  // demands that nothing was printed beyond the device's IP line.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err, out;  // the fixed texts
    std::string detail;    // in the one line after them
  } cases[] = {
      {{"-q"}, 1, USAGE_NO_INTERFACE, "", "no -i DEVICE given"},
      {{"-x", "-i", "veth0"}, 1, USAGE, "", "unknown option '-x'"},
      {{"-help"}, 1, USAGE, "", "unknown option '-help'; the options are:\n  -i DEVICE"},
      {{"-l", "verbose", "-i", "veth0"}, 1, USAGE, "", "-l needs error, warning, notice, info or debug"},
      {{"-I", "veth0"}, 1, USAGE, "", "unknown option '-I'"},
      {{"-", "-i", "veth0"}, 1, USAGE, "", "unknown option '-'"},
      {{"-dd", "-i", "veth0"}, 1, USAGE, "", "unknown option '-dd'"},
      {{"-i", "veth0", "-i", "lo"}, 1, USAGE, "", "-i may be given once (here: veth0 and lo)"},
      {{"-i"}, 1, USAGE, "", "-i needs a device name"},
      {{"-i", "veth0", "-g"}, 1, USAGE, "", "-g needs a file name"},
      {{"-i", "veth0", "-c"}, 1, USAGE, "", "-c needs an address"},
      {{"-c", "10.0.0", "-i", "veth0"}, 1, USAGE, "", "-c needs a dotted-quad address, not '10.0.0'"},
      {{"-i", "veth0", "-u"}, 1, USAGE, "", "-u needs a user name"},
      {{"-u", "nobody-here", "-i", "veth0"}, 1, USAGE, "", "-u nobody-here: no such user"},
      {{"-c", "-i", "veth0"}, 1, USAGE, "", "not '-i'"},
      // The hop limit: 2 to 255, decimal digits only.
      {{"-i", "veth0", "-H"}, 1, USAGE, "", "-H needs a hop count after it"},
      {{"-H", "1", "-i", "veth0"}, 1, USAGE, "", "-H needs a hop count from 2 to 255, not '1'"},
      {{"-H", "256", "-i", "veth0"}, 1, USAGE, "", "not '256'"},
      {{"-H", "+20", "-i", "veth0"}, 1, USAGE, "", "not '+20'"},
      {{"-H", "1000", "-i", "veth0"}, 1, USAGE, "", "not '1000'"},
      {{"-H", "-i", "veth0"}, 1, USAGE, "", "not '-i'"},
      // The key file: its owner alone may read it, and it must parse.
      {{"-i", "veth0", "-k"}, 1, USAGE, "", "-k needs a key file after it"},
      {{"-i", "veth0", "-k", "keys-open"}, 1, "", "", "keys-open refused: it may be read by its group or by others (mode 0644)"},
      {{"-k", "keys-bad", "-i", "veth0"}, 1, "", "", "keys-bad refused: line 2: the key must be 64 hexadecimal digits"},
      {{"-k", "/nonexistent/keys", "-i", "veth0"}, 1, "", "", "refused: cannot open it: No such file"},
      // A non-option ends parsing: the -i after it is never seen.
      {{"trace.txt", "-i", "veth0"}, 1, USAGE_NO_INTERFACE, "", "before 'trace.txt'"},
      // The whole message on standard error, the device list too.
      {{"-i", "veth1"},
       -1,
       "Chosen device is not available. Please use one of the following:\nlo\nveth0\nptp0\n",
       "",
       "there is no device 'veth1'"},
      {{"-i", "ptp0"}, -1, "", "", "ptp0 has the address 10.9.0.1/32"},
      {{"-i", "veth0", "-g", "/nonexistent/gw"},
       1,
       "",
       "Cannot open file.\n",
       "cannot open the gateway file /nonexistent/gw: No such file or directory"},
      {{"-i", "veth0", "-g", "gw-short"}, 1, "", "", "the count is 3 but the file holds 1 entry"},
      {{"-i", "veth0", "-g", "gw-bad"}, 1, "", "", "gw-bad', line 2: '300.1.1.1' is not a network address"},
      {{"-f", "-i", "veth0"}, 1, "", "", "topology.net, line 4: 'x' after 'f' is not a node's IPv4 address"},
      // A directory opens and reads as an empty file.
      {{"-i", "veth0", "-g", "gw-dir"}, 1, "", "Cannot open file.\n", "gw-dir: Is a directory"},
      // strtol stops at a NUL byte as at the end of the text.
      {{"-i", "veth0", "-g", "gw-nul"}, 1, "", "", "gw-nul', line 1: '\\x002' is not a number of entries"},
      // Prefixes every receiver refuses.
      {{"-i", "veth0", "-g", "gw-loop"}, 1, "", "", "gw-loop', line 2: 127.0.0.0/255.0.0.0 is a loopback network"},
      {{"-i", "veth0", "-g", "gw-mcast"}, 1, "", "", "line 1: 224.0.0.0/240.0.0.0 is a multicast network"},
      {{"-i", "veth0", "-g", "gw-inside"},
       1,
       "",
       "",
       "gw-inside', line 3: 10.0.0.128/255.255.255.128 is inside this node's network 10.0.0.0/24"},
  };
  // The -d goes in front, not at the end, because a trailing one would change the case: after a
  // lone -i it would be taken as the device name, and after trace.txt it would not be parsed at
  // all.
  for (bool parent : {false, true}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = c.args;
      if (!parent) args.insert(args.begin(), "-d");
      std::string line;
      for (const auto& a : args) line += a + " ";
      SCOPED_TRACE(line);
      daemon_fixture f;
      // Added after lo and veth0, which gives the order lo, veth0, ptp0 in the expected device
      // list. The /32 mask is what the row for ptp0 is refused for.
      f.sim.add_device("ptp0", "10.9.0.1", "255.255.255.255");
      f.dir.file("gw-short", "3\n10.1.0.0 255.255.0.0\n");
      f.dir.file("gw-bad", "1\n300.1.1.1 255.0.0.0\n");
      f.dir.file("topology.net", "s\n10.0.0.2\nf\nx\n");
      std::filesystem::create_directory(f.dir.file("gw-dir"));
      // The literal is split because "\02" would be read as a single octal escape. The length is
      // passed because a string built from the bare pointer would stop at the leading NUL byte and
      // leave the file empty.
      f.dir.file("gw-nul", std::string("\0" "2\n10.1.0.0 255.255.0.0\n", 22));
      f.dir.file("gw-loop", "1\n127.0.0.0 255.0.0.0\n");
      f.dir.file("gw-mcast", "1 224.0.0.0 240.0.0.0\n");
      f.dir.file("gw-inside", "2\n192.168.1.0 255.255.255.0\n10.0.0.128 255.255.255.128\n");
      // A well-formed line, 64 digits after the number, that both key files share. So keys-open
      // can fail only for its mode, and keys-bad only for its second line.
      const std::string key = "1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
      // The modes are set explicitly, since the umask has a say in the mode of a newly created
      // file. keys-bad gets 0600 so that it passes the mode check and reaches the parser.
      chmod(f.dir.file("keys-open", key).c_str(), 0644);
      chmod(f.dir.file("keys-bad", key + "2 abc\n").c_str(), 0600);
      std::optional<int> status = f.start(args);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, c.status);
      std::string err = f.n.err.text();
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. It has to be an ASSERT: the substr below throws if the text is shorter than the
      // prefix.
      ASSERT_EQ(err.rfind(c.err, 0), 0u) << err;
      std::string detail = err.substr(c.err.size());
      EXPECT_EQ(detail.rfind("kelpd: ", 0), 0u) << detail;
      EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
      EXPECT_EQ(detail.back(), '\n');
      // The foreground run has chosen the device before it reads the files.
      std::string out = f.n.out.text();
      if (!parent && out.rfind("IP:10.0.0.1\n", 0) == 0) out.erase(0, 12);
      EXPECT_EQ(out, c.out);
      // A refused command line must leave nothing running: no descriptor registered for the main
      // loop, and no detached copy that would fail later where nobody sees it.
      EXPECT_FALSE(f.n.desc_added);
      EXPECT_TRUE(f.sim.spawned.empty());
    }
  }
}

// With no arguments the status is 1 before the layer is started, unlike -q alone, which is parsed
// first and then lacks a device.
TEST(command_line, NoArgumentIsCheckedBeforeAnythingElse) {
  daemon_fixture f;
  EXPECT_EQ(f.start({}), 1);
  EXPECT_FALSE(f.sim.started);
  EXPECT_TRUE(f.sim.spawned.empty());
}

TEST(command_line, HostFailures) {
  struct {
    const char* fail;  // call to fail; null: no administrator rights
    int status;
    // The simulated calls fail with EIO. Its wording comes from strerror at run time, because the
    // text belongs to the C library and may differ between systems.
    std::string err;
    bool parent_checks;  // the relaunching parent finds it too
  } cases[] = {
      {"startup", -1, "", false},
      {"is_administrator", -1, "Unable to check user.\n", true},
      {nullptr, -1, "You must have administrator previledges!\n", true},
      {"set_forwarding", -1, "Unable to turn on IP forwarding.\n", true},
      {"open_file", -1, "Unable to open log at: kelpd_log.txt\n", true},
      {"create_socket", 1, std::string("socket: ") + std::strerror(EIO) + "\n", true},
      {"bind", 1, std::string("bind: ") + std::strerror(EIO) + "\n", true},
  };
  for (bool parent : {false, true}) {
    for (const auto& c : cases) {
      // The parent never starts the layer itself, so a failing "startup" would go unnoticed there:
      // the parent would launch its copy and report success.
      if (parent && !c.parent_checks) continue;
      SCOPED_TRACE(c.err + (parent ? " (parent)" : ""));
      daemon_fixture f;
      if (c.fail)
        f.sim.fail(c.fail, 1);
      else
        f.sim.administrator = false;
      std::vector<std::string> args{"-i", "veth0"};
      if (!parent) args.insert(args.begin(), "-d");
      EXPECT_EQ(f.start(args), c.status);
      // The fixed text, then at most a line that says why.
      std::string err = f.n.err.text();
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
      // Counts line ends only behind the fixed text. For the "startup" row, whose fixed text is
      // empty, this limits the whole of standard error to one line.
      EXPECT_LE(std::count(err.begin() + static_cast<std::ptrdiff_t>(c.err.size()), err.end(), '\n'), 1)
          << err;
      // A start that fails leaves no interface on the node, even when the failure comes as late as
      // create_socket or bind.
      EXPECT_TRUE(f.n.interface_list.empty());
      EXPECT_TRUE(f.sim.spawned.empty());
    }
  }
}

// The reference for a plain foreground start. Later tests change one option at a time and check
// only what that option affects, so the defaults (supplying on, static mode off, port 698 on any
// address) are pinned down here.
TEST(startup, RunsToTheMainLoop) {
  daemon_fixture f;
  ASSERT_EQ(f.start({"-d", "-i", "veth0"}), std::nullopt) << f.n.err.text() << f.n.out.text();
  EXPECT_TRUE(f.sim.started);
  EXPECT_TRUE(f.sim.forwarding);
  EXPECT_EQ(f.n.debug_level, 1);
  EXPECT_EQ(f.n.supplying, 1);
  EXPECT_EQ(f.n.static_mode, 0);
  EXPECT_EQ(f.n.bind_address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(f.n.bind_address.sin_port), 698);
  EXPECT_EQ(f.n.bind_address.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(f.n.olsr_socket, 3);
  EXPECT_EQ(text(f.n.main_address), "10.0.0.1");
  EXPECT_EQ(text(f.n.own_address.sin_addr.s_addr), "10.0.0.1");
  EXPECT_EQ(f.n.now_ms, 12345u);
  // The first tick is a full period after the start, 12345 + 2000 = 14345; it is not run at once.
  EXPECT_EQ(f.n.next_tick, 12345u + 2000);
  EXPECT_TRUE(f.n.desc_added);
  EXPECT_NE(f.n.out.text().find("IP:10.0.0.1\n"), std::string::npos);
  EXPECT_EQ(f.n.err.text(), "");
  const char* t = nullptr;
  // Asking for the time again gives the string in the log only because the simulated clock has not
  // moved since the start.
  f.sim.get_time_str(&t);
  EXPECT_EQ(f.dir.read("kelpd_log.txt").rfind(std::string(t) + "> Starting log! \n\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() + "/routes"));
}

// The rows show how repeated options combine. Of -s and -q the later one wins, so -s -q gives 0
// and -q -s gives 1. -d and -f count up, two of each giving 2. -z keeps the process attached
// without raising the debug level, and each -c adds a host.
TEST(startup, OptionsSetTheSwitches) {
  struct {
    std::vector<std::string> args;
    int supplying, debug_level, static_mode;
    std::vector<const char*> control_hosts;
  } cases[] = {
      {{"-d", "-s", "-q", "-i", "veth0"}, 0, 1, 0, {}},
      {{"-q", "-d", "-s", "-i", "veth0"}, 1, 1, 0, {}},
      {{"-d", "-d", "-f", "-f", "-z", "-i", "veth0"}, 1, 2, 2, {}},
      {{"-z", "-i", "veth0", "-c", "10.0.0.9", "-c", "192.168.7.1"}, 1, 0, 0, {"10.0.0.9", "192.168.7.1"}},
      // The trace file ends the options; what follows it is ignored.
      {{"-d", "-i", "veth0", "trace.txt", "-x", "-q", "more"}, 1, 1, 0, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    daemon_fixture f;
    ASSERT_EQ(f.start(c.args), std::nullopt) << f.n.err.text();
    EXPECT_EQ(f.n.supplying, c.supplying);
    EXPECT_EQ(f.n.debug_level, c.debug_level);
    EXPECT_EQ(f.n.static_mode, c.static_mode);
    // Compared as a vector, so the hosts must also stand in the order of their -c options.
    std::vector<uint32_t> hosts;
    for (const char* h : c.control_hosts) hosts.push_back(ip(h));
    EXPECT_EQ(f.n.control_hosts, hosts);
  }
}

// -u: the switch comes once everything that needs root is done, and it is
// in the log; without -u the daemon stays as it was started.
TEST(startup, UserIsTakenOnceStarted) {
  daemon_fixture f;
  ASSERT_EQ(f.start({"-z", "-i", "veth0", "-u", "kelpd"}), std::nullopt) << f.n.err.text();
  EXPECT_EQ(f.sim.dropped_to, "kelpd");
  EXPECT_TRUE(f.n.desc_added);
  EXPECT_NE(f.dir.read("kelpd_log.txt").find("running as kelpd with CAP_NET_ADMIN only"), std::string::npos);

  daemon_fixture stays;
  ASSERT_EQ(stays.start({"-z", "-i", "veth0"}), std::nullopt);
  EXPECT_EQ(stays.sim.dropped_to, "");

  // A user that cannot be taken on ends the start with -1; the daemon must not carry on with the
  // rights it was started with.
  daemon_fixture refused;
  refused.sim.fail("drop_privileges");
  EXPECT_EQ(refused.start({"-z", "-i", "veth0", "-u", "kelpd"}), -1);
  EXPECT_NE(refused.n.err.text().find("kelpd: cannot run as kelpd: "), std::string::npos) << refused.n.err.text();
}

TEST(startup, HopLimitGoesIntoOwnTcsAndTheLog) {
  // A null argument leaves -H out and shows the default of 16. 2 and 255 are the ends of the
  // accepted range, whose neighbours 1 and 256 are refused in the command line test. The first
  // pair spells out its type for the braced ones after it.
  for (auto [arg, limit] : {std::pair<const char*, int>{nullptr, 16}, {"2", 2}, {"32", 32}, {"255", 255}}) {
    SCOPED_TRACE(limit);
    daemon_fixture f;
    std::vector<std::string> args{"-d", "-i", "veth0"};
    if (arg) args.insert(args.end(), {"-H", arg});
    ASSERT_EQ(f.start(args), std::nullopt) << f.n.err.text();
    EXPECT_EQ(f.n.tc_hop_limit, limit);
    EXPECT_NE(f.dir.read("kelpd_log.txt").find("> TC hop limit " + std::to_string(limit) + "\n"),
              std::string::npos);
    // The limit is checked in a message built by the daemon's own builder, not just in the node's
    // field. The builder fills lists that the caller has to release, hence free_tc_lists.
    tc_message tc;
    olsr_build_tc_packet(f.n, tc);
    EXPECT_EQ(tc.tc_hopcount, limit);
    free_tc_lists(tc);
  }
}

// One -t alone traces to standard error and creates no file. A trace file argument turns tracing
// on even without -t, and takes the output away from standard error when -t is there too. A second
// argument after it creates nothing.
TEST(startup, TraceFileArgumentAndTraceLevels) {
  struct {
    std::vector<std::string> args;
    bool open, on_stderr, enabled;
    bool file;  // trace.txt created in the node's directory
  } cases[] = {
      {{"-d", "-i", "veth0"}, false, false, false, false},
      {{"-d", "-i", "veth0", "trace.txt", "extra"}, true, false, true, true},
      {{"-t", "-i", "veth0"}, true, true, true, false},
      {{"-t", "-t", "-i", "veth0", "trace.txt"}, true, false, true, true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    daemon_fixture f;
    ASSERT_EQ(f.start(c.args), std::nullopt) << f.n.err.text();
    EXPECT_EQ(f.n.trace.open, c.open);
    EXPECT_EQ(f.n.trace.on_stderr, c.on_stderr);
    EXPECT_EQ(f.n.trace.trace_enabled != 0, c.enabled);
    EXPECT_EQ(std::filesystem::exists(f.dir.path() + "/trace.txt"), c.file);
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() + "/extra"));
  }
}

TEST(startup, OneHelloAtStartupAndWithQuietNoneAfter) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "supplying");
    daemon_fixture f;
    std::vector<std::string> args{"-d", "-i", "veth0"};
    if (quiet) args.push_back("-q");
    ASSERT_EQ(f.start(args), std::nullopt) << f.n.err.text();
    ASSERT_EQ(f.sim.sent.size(), 1u);
    // The message type is the first byte after the packet header.
    EXPECT_EQ(f.sim.sent[0].bytes.at(PACKET_HEADER_SIZE), HELLO_MSG);
    EXPECT_EQ(text(f.sim.sent[0].to.sin_addr.s_addr), "10.0.0.255");
    // next_tick is 14345 here, so last is 24345 and the loop runs the ticks at 14345, 16345,
    // 18345, 20345, 22345 and 24345. Nothing waits in the inbox, so each pass is one tick. With -q
    // the count stays at the one start-up message; otherwise it reaches 7.
    const uint64_t last = f.n.next_tick + 5 * 2000;     // six ticks, 12 s
    while (f.n.next_tick <= last) main_loop_once(f.n);
    EXPECT_EQ(f.sim.sent.size(), quiet ? 1u : 1u + 6);  // each tick's messages leave in one datagram
  }
}

// Found by the relaunching parent too, so that no caller is told of success.
TEST(startup, RoutesFileThatCannotBeCreatedIsAnErrorWithItsCause) {
  for (bool parent : {false, true}) {
    SCOPED_TRACE(parent ? "parent" : "foreground");
    daemon_fixture f;
    // A directory that already has the file's name makes the creation fail with "Is a directory",
    // even for root, whom a read-only mode would not stop.
    std::filesystem::create_directory(f.dir.path() + "/routes");
    std::vector<std::string> args{"-i", "veth0"};
    if (!parent) args.insert(args.begin(), "-d");
    EXPECT_EQ(f.start(args), 1);
    EXPECT_NE(f.n.out.text().find("error\n"), std::string::npos);
    EXPECT_NE(f.n.err.text().find("kelpd: cannot create " + f.dir.path() + "/routes: Is a directory\n"),
              std::string::npos)
        << f.n.err.text();
    EXPECT_FALSE(f.n.desc_added);
    EXPECT_TRUE(f.sim.spawned.empty());
  }
}

// The message is compared whole here, so unlike the failures above this one must not gain a detail
// line.
TEST(startup, AddDescFailureEnds) {
  daemon_fixture f;
  f.sim.fail("add_desc");
  EXPECT_EQ(f.start({"-d", "-i", "veth0"}), -1);
  EXPECT_EQ(f.n.err.text(), "Unable to add descriptor for select\n");
}

TEST(startup, SecondGatewayFileIsTheOneRead) {
  daemon_fixture f;
  std::string first = f.dir.file("gw1", "1 192.168.1.0 255.255.255.0\n");
  f.dir.file("gw2", "1 172.16.0.0 255.255.0.0\n");
  // A relative name is taken in the node's directory.
  ASSERT_EQ(f.start({"-d", "-g", first, "-i", "veth0", "-g", "gw2"}), std::nullopt) << f.n.out.text();
  ASSERT_EQ(std::distance(f.n.local_gateways.begin(), f.n.local_gateways.end()), 1);
  EXPECT_EQ(text(f.n.local_gateways.front().net), "172.16.0.0");
  EXPECT_EQ(text(f.n.local_gateways.front().gw), "10.0.0.1");
  EXPECT_EQ(f.n.out.text().find("192.168.1.0"), std::string::npos);
}

// The relaunch: unless -d, -t or -z stands between blanks on the command
// line, a detached copy is started with -z and the parent ends.
TEST(relaunch, StartsADetachedCopyUnlessKeptAttached) {
  struct {
    std::vector<std::string> args;
    // The expected argument list is the original one with -z right after the program name. That -z
    // stands between blanks, so the copy stays attached and does not launch a copy of its own.
    std::vector<std::string> copy;  // empty: stays in the foreground
  } cases[] = {
      {{"-i", "veth0"}, {"kelpd", "-z", "-i", "veth0"}},
      {{"-i", "veth0", "-d"}, {"kelpd", "-z", "-i", "veth0", "-d"}},  // -d at the very end does not count
      {{"-i", "veth0", "-q", "trace"}, {"kelpd", "-z", "-i", "veth0", "-q", "trace"}},
      {{"-q", "-i", "veth0", "-g", "gw", "trace", "-x"},
       {"kelpd", "-z", "-q", "-i", "veth0", "-g", "gw", "trace", "-x"}},
      {{"-d", "-i", "eth0"}, {}},
      {{"-i", "eth0", "-t", "trace"}, {}},
      {{"-z", "-i", "eth0"}, {}},
      {{"-i", "-d", "x"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    daemon_fixture f;
    // The parent checks the gateway file before it launches anything, so the row with -g gw needs
    // a valid one.
    f.dir.file("gw", "1 10.5.0.0 255.255.0.0\n");
    std::optional<int> status = f.start(c.args);
    // The status is not looked at for these rows: the fixture has no eth0, so they end in an
    // error. That the layer was started is enough to show that the process went on by itself. In
    // the last row -d is the value of -i and still counts, because the search is for the text and
    // not for a parsed option.
    if (c.copy.empty()) {
      EXPECT_TRUE(f.sim.spawned.empty());
      EXPECT_TRUE(f.sim.started);
      continue;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(f.sim.spawned.size(), 1u);
    EXPECT_EQ(f.sim.spawned[0], c.copy);
    // The parent leaves the layer untouched; starting it is up to the copy.
    EXPECT_FALSE(f.sim.started);
    // What follows the trace file is named, once.
    EXPECT_EQ(f.n.err.text(), c.args.back() == "-x" ? "kelpd: warning: ignored after the trace file 'trace': -x\n" : "");
    EXPECT_EQ(f.n.out.text(), "");
  }
}

TEST(relaunch, FailureToStartTheCopyIsReported) {
  daemon_fixture f;
  f.sim.fail("spawn_detached");
  EXPECT_EQ(f.start({"-i", "veth0"}), -1);
  EXPECT_EQ(f.n.err.text().rfind("Unable to start the detached daemon: ", 0), 0u);
}

// The line printed for one stored network. The tests put these after the reading lines in reverse
// order of the file, because a new entry goes to the head of the list. The gateway is fixed to the
// main address that the test gives its node.
std::string main_line(const char* net, const char* mask) {
  return std::string("$$$$$$$$$$$$$$$$$$$$$$$MAIN: gw:10.0.0.1  , net:") + net + ",  mask:" + mask + "\n";
}

// A file that passes the checks is read with the progress lines; one that
// does not adds nothing and says on standard error what is wrong where.
TEST(gateway_file, ReadsCountThenPairsAndRefusesWhatDoesNotParse) {
  // An empty out marks a file that must be refused, since an accepted one prints at least its
  // count line, even for 0. The check of the return value relies on this. The rows also show that
  // entries are split at any white space: an address and its mask may stand on different lines,
  // while errors still name the line of the faulty word.
  struct {
    const char* what;
    std::string file;
    std::string out;                                        // when read
    std::vector<std::pair<std::string, std::string>> list;  // net, mask, head first
    std::string err;                                        // a part of the one error or warning line
  } cases[] = {
      {"count 0", "0\n", "num local gw interface: 0\n", {}, ""},
      {"empty file", "", "Cannot read number og gateways\nnum local gw interface: 0\n", {}, ""},
      {"count 2, three entries",
       "2\n192.168.10.0 255.255.255.0\n10.1.0.0\n255.255.0.0 172.16.0.0 255.255.0.0\n",
       "num local gw interface: 2\n"
       "ho letto net addr: 192.168.10.0\nho creato la struttura\n"
       "ho letto net addr: 10.1.0.0\nho creato la struttura\n" +
           main_line("10.1.0.0", "255.255.0.0") + main_line("192.168.10.0", "255.255.255.0"),
       {{"10.1.0.0", "255.255.0.0"}, {"192.168.10.0", "255.255.255.0"}},
       "gw', line 4: the count is 2; '172.16.0.0' and what follows it are ignored"},
      {"default network",
       "1 0.0.0.0 0.0.0.0\n",
       "num local gw interface: 1\n"
       "ho letto net addr: 0.0.0.0\nho creato la struttura\n" +
           main_line("0.0.0.0", "0.0.0.0"),
       {{"0.0.0.0", "0.0.0.0"}},
       ""},
      {"no number", "two\n10.0.0.0 255.0.0.0\n", "", {}, "gw', line 1: 'two' is not a number of entries"},
      {"negative count", "-1\n", "", {}, "'-1' is not a number of entries"},
      {"mask missing",
       "3\n1.0.0.0 255.0.0.0\n2.0.0.0\n",
       "",
       {},
       "the count is 3 but the network 2.0.0.0 on line 3 has no netmask"},
      {"count beyond the file",
       "2000000000\n",
       "",
       {},
       "the count is 2000000000 but the file holds 0 entries"},
      {"token too long",
       "1 192.168.100.1000 255.255.255.0",
       "",
       {},
       "line 1: '192.168.100.1000' is not a network address"},
      {"bad mask", "1\n10.0.0.0\n255.255.x.0\n", "", {}, "line 3: '255.255.x.0' is not a netmask"},
      {"shorthand address", "1 10.1 255.255.0.0", "", {}, "'10.1' is not a network address"},
      {"mask with a hole", "1 10.0.0.0 255.0.255.0", "", {}, "netmask 255.0.255.0 is not contiguous"},
      {"host bits set",
       "1\n10.1.2.0 255.255.0.0\n",
       "",
       {},
       "line 2: 10.1.2.0 has host bits set under netmask 255.255.0.0 (the network is 10.1.0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_yarl sim;
    node n(sim);
    n.out = stream::capturing();
    n.err = stream::capturing();
    n.main_address = ip("10.0.0.1");
    // The string is opened as a file without touching the disk; the cast is harmless because mode
    // "r" never writes. For an empty file the size is raised to 1, which covers the string's
    // terminating NUL.
    std::FILE* f =
        ::fmemopen(const_cast<char*>(c.file.data()), c.file.size() + (c.file.empty() ? 1 : 0), "r");
    ASSERT_NE(f, nullptr);
    if (c.file.empty()) std::fgetc(f);  // fmemopen needs one byte; read it away
    bool read = read_gateway_file(n, f, "gw");
    std::fclose(f);
    EXPECT_EQ(read, !c.out.empty());
    EXPECT_EQ(n.out.text(), c.out);
    if (c.err.empty()) {
      EXPECT_EQ(n.err.text(), "");
    } else {
      EXPECT_EQ(n.err.text().rfind("kelpd: gateway file 'gw'", 0), 0u) << n.err.text();
      EXPECT_NE(n.err.text().find(c.err), std::string::npos) << n.err.text();
      // Exactly one line, whether it is an error or the warning about ignored entries. A file with
      // several faults must not produce a list of them.
      EXPECT_EQ(std::count(n.err.text().begin(), n.err.text().end(), '\n'), 1);
    }
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& g : n.local_gateways) {
      EXPECT_EQ(text(g.gw), "10.0.0.1");
      list.emplace_back(text(g.net), text(g.mask));
    }
    EXPECT_EQ(list, c.list);
  }
}

// An 8-byte datagram from a neighbor's port, waiting in sim's inbox.
void deliver_probe(sim_yarl& sim) {
  sim_datagram d;
  d.from.sin_family = AF_INET;
  d.from.sin_port = htons(698);
  d.from.sin_addr.s_addr = ip("10.0.0.2");
  d.bytes.assign(8, 0);
  sim.deliver(d);
}

// The main loop on a started-looking node: a socket, the grid from 2000.
struct loop_fixture {
  sim_yarl sim;
  node n{sim};
  loop_fixture() {
    n.out = stream::capturing();
    n.err = stream::capturing();
    n.supplying = 0;
    sim.create_socket(&n.olsr_socket, AF_INET, SOCK_DGRAM, 0, 0);
    n.next_tick = 2000;
  }
  void datagram() { deliver_probe(sim); }
};

// The simulated wait moves the clock to the due time instead of sleeping, so each pass ends
// exactly at 2000 times k, with the next tick one period later.
TEST(main_loop, TicksOnAFixedGrid) {
  loop_fixture f;
  for (uint64_t k = 1; k <= 5; ++k) {
    main_loop_once(f.n);
    EXPECT_EQ(f.sim.now_ms(), 2000 * k);
    EXPECT_EQ(f.n.next_tick, 2000 * (k + 1));
  }
  EXPECT_EQ(f.n.err.text(), "");
}

TEST(main_loop, MissedTicksRunBackToBackAndTheGridStays) {
  loop_fixture f;
  main_loop_once(f.n);  // tick at 2000
  ASSERT_EQ(f.n.next_tick, 4000u);
  // A burst kept the daemon busy until 9500: the ticks of 4000, 6000 and
  // 8000 are due and run without waiting, then the grid goes on at 10000.
  f.sim.now_ms() = 9500;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // (clock, next_tick) after each pass
  for (int i = 0; i < 4; ++i) {
    main_loop_once(f.n);
    seen.emplace_back(f.sim.now_ms(), f.n.next_tick);
  }
  // next_tick moves on from its own old value, not from the clock: 4000 becomes 6000 although it
  // is 9500. Counted from the clock it would become 11500, which would lose two ticks and shift
  // the grid for good. Only the last pass waits, from 9500 to 10000.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{
                      {9500, 6000}, {9500, 8000}, {9500, 10000}, {10000, 12000}}));
}

TEST(main_loop, WaitingDatagramsAreServedBeforeADueTick) {
  loop_fixture f;
  f.sim.now_ms() = 1500;
  f.datagram();
  f.datagram();
  main_loop_once(f.n);  // the socket is ready before the tick is due
  // One pass empties the inbox of both datagrams. It runs no tick and does not move the clock, so
  // next_tick stays at 2000 for the pass after it.
  EXPECT_TRUE(f.sim.inbox.empty());
  EXPECT_EQ(f.n.now_ms, 1500u);
  EXPECT_EQ(f.n.next_tick, 2000u);
  main_loop_once(f.n);
  EXPECT_EQ(f.sim.now_ms(), 2000u);
  EXPECT_EQ(f.n.next_tick, 4000u);
  // Once the tick is due, a timeout comes first even with datagrams waiting.
  f.sim.now_ms() = 4100;
  f.datagram();
  main_loop_once(f.n);
  EXPECT_EQ(f.n.next_tick, 6000u);
  EXPECT_EQ(f.sim.inbox.size(), 1u);
}

// A layer whose waits ignore a held socket, as the real one's do.
struct holding_sim : sim_yarl {
  bool held = false;
  void hold_desc(int, bool h) override { held = h; }
  int select(int32_t timeout_ms, select_result* res) override {
    if (!held) return sim_yarl::select(timeout_ms, res);
    std::deque<inbox_datagram> waiting;
    waiting.swap(inbox);
    const int rc = sim_yarl::select(timeout_ms, res);
    for (auto& d : waiting) inbox.push_back(d);
    return rc;
  }
};

// A quiet node with its socket on a holding layer.
struct holding_fixture {
  holding_sim sim;
  node n{sim};
  holding_fixture() {
    n.out = stream::capturing();
    n.err = stream::capturing();
    n.supplying = 0;
    sim.create_socket(&n.olsr_socket, AF_INET, SOCK_DGRAM, 0, 0);
  }
};

TEST(main_loop, InputWaitsForThePendingPacketsDeadlineOnlyWhenAsked) {
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waits" : "wakes");
    holding_fixture f;
    holding_sim& sim = f.sim;
    node& n = f.n;
    n.next_tick = 2000;
    n.input_waits_for_output = waits;
    sim.now_ms() = 1000;
    n.pending_length = 20;  // a forwarded message waits until 1100
    n.output_deadline_ms = 1100;
    deliver_probe(sim);
    main_loop_once(n);
    // Waiting: read at the deadline, in the pass that flushes the packet.
    EXPECT_EQ(n.traffic.received_datagrams, 1u);
    EXPECT_EQ(sim.now_ms(), waits ? 1100u : 1000u);
    EXPECT_EQ(n.output_deadline_ms, waits ? 0u : 1100u);
    if (!waits) continue;
    // Nothing pending: a datagram ends the wait again.
    deliver_probe(sim);
    main_loop_once(n);
    EXPECT_FALSE(sim.held);
    EXPECT_EQ(n.traffic.received_datagrams, 2u);
    EXPECT_EQ(sim.now_ms(), 1100u);
  }
}

TEST(main_loop, WhileForwardingInputIsReadInSlotsAndTheTickWaitsForOne) {
  holding_fixture f;
  holding_sim& sim = f.sim;
  node& n = f.n;
  n.input_waits_for_output = true;
  n.hold_window_ms = 100;
  n.next_tick = 5000;
  sim.now_ms() = n.now_ms = 1000;
  n.pending_length = 20;  // a forwarded message enters the empty packet
  hold_or_flush(n);
  const uint64_t first = n.slot_ms;
  ASSERT_GE(first, 1000u);
  ASSERT_LE(first, 1100u);
  EXPECT_EQ(n.output_deadline_ms, first);
  deliver_probe(sim);
  main_loop_once(n);  // read in the slot, and the packet leaves
  EXPECT_EQ(sim.now_ms(), first);
  EXPECT_EQ(n.traffic.received_datagrams, 1u);
  EXPECT_EQ(n.output_deadline_ms, 0u);
  n.pending_length = 0;  // no interface here to take it
  // Datagrams came: another slot follows, near the window's end.
  const uint64_t second = n.slot_ms;
  EXPECT_GE(second, first + 100 - 100 / 8);
  EXPECT_LE(second, first + 100);
  // A tick due before it waits for it.
  n.next_tick = first + 50;
  deliver_probe(sim);
  main_loop_once(n);
  EXPECT_EQ(sim.now_ms(), second);
  EXPECT_EQ(n.traffic.received_datagrams, 2u);
  EXPECT_EQ(n.next_tick, first + 2050);
  // A slot with nothing new is the last: a datagram wakes the loop again.
  const uint64_t third = n.slot_ms;
  ASSERT_GT(third, second);
  main_loop_once(n);
  EXPECT_EQ(sim.now_ms(), third);
  EXPECT_EQ(n.slot_ms, 0u);
  deliver_probe(sim);
  main_loop_once(n);
  EXPECT_FALSE(sim.held);
  EXPECT_EQ(sim.now_ms(), third);
  EXPECT_EQ(n.traffic.received_datagrams, 3u);
}

TEST(main_loop, SelectFailureAndForeignDescriptor) {
  loop_fixture f;
  // A select that fails once costs just that pass: no tick is run, no time goes by and nothing is
  // printed, so the caller can simply loop again.
  f.sim.fail("select", 1);
  main_loop_once(f.n);
  EXPECT_EQ(f.n.next_tick, 2000u);
  EXPECT_EQ(f.sim.now_ms(), 0u);
  EXPECT_EQ(f.n.err.text(), "");

  // The layer still knows the socket by its old number, so what it reports as ready no longer
  // matches the node's. The loop must then print the message and read nothing: the datagram stays
  // in the inbox, and the tick is not brought forward.
  f.n.olsr_socket += 1;  // the layer reports another descriptor ready
  f.datagram();
  main_loop_once(f.n);
  EXPECT_EQ(f.n.err.text(), "Unknown error: sockets do not match\n");
  EXPECT_EQ(f.sim.inbox.size(), 1u);
  EXPECT_EQ(f.n.next_tick, 2000u);
}

}  // namespace
}  // namespace kelp
