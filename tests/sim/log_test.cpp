// The log of a running node when its file cannot be opened again: after a
// rotation by logrotate (SIGHUP) or past its size cap. The loss is told on
// standard error (the trace while one is open), retried every tick, and told
// again with what was lost when the log is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "daemon/process.hpp"
#include "support/netns.hpp"
#include "support/sim_world.hpp"
#include "trace/trace.hpp"

namespace kelp::test {
namespace {

constexpr uint64_t TICK = 2000;

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct log_world {
  log_world() : w(2, options()) {
    w.apply(chain(2));
    EXPECT_TRUE(w.start());
    w.run_for(TICK);
  }
  static sim_world_options options() {
    sim_world_options o;
    o.capture = true;
    o.options = {"-J", "0"};  // ticks on the grid, as the tests count them
    return o;
  }
  std::string log() { return read_file(path()); }
  std::string path() { return w.dir(0) + "/kelpd_log.txt"; }
  sim_world w;
};

TEST(sim_log, ReopenThatFailsIsToldRetriedEveryTickAndToldBack) {
  log_world lw;
  sim_world& w = lw.w;
  node& n = w.n(0);
  ASSERT_EQ(std::rename(lw.path().c_str(), (lw.path() + ".1").c_str()), 0);  // logrotate
  n.err.take();
  w.sys(0).fail("open_file", 3);  // the SIGHUP's reopen and two ticks
  reopen_files(n);
  EXPECT_NE(n.err.text().find("kelpd: cannot reopen the log " + lw.path() + ": "), std::string::npos)
      << n.err.text();
  w.run_for(2 * TICK);
  EXPECT_EQ(count_of(n.err.text(), "cannot reopen the log"), 1u) << "told once, not every tick";
  EXPECT_EQ(lw.log(), "");

  w.run_for(TICK);
  const std::string back = n.err.take();
  EXPECT_NE(back.find("kelpd: the log " + lw.path() + " is open again; "), std::string::npos) << back;
  const std::string log = lw.log();
  EXPECT_NE(log.find("> Log reopened"), std::string::npos) << log;
  EXPECT_NE(log.find(" lines lost while the log could not be opened"), std::string::npos) << log;
  w.run_for(TICK);
  EXPECT_GT(lw.log().size(), log.size());  // the node logs again
  EXPECT_EQ(n.err.text().find("log"), std::string::npos) << n.err.text();
}

TEST(sim_log, RotationPastTheCapThatCannotOpenTheNewFileIsToldInTheTrace) {
  log_world lw;
  sim_world& w = lw.w;
  node& n = w.n(0);
  trace_on(n, "t.trc");
  // The trace has the same cap and may move to its older generation.
  auto trace = [&] {
    n.trace.out.flush();
    return read_file(w.dir(0) + "/t.trc.1") + read_file(w.dir(0) + "/t.trc");
  };
  n.log.cap = n.log.size + 1;  // the next line rotates
  w.sys(0).fail("open_file");  // the rotation and every try until cleared
  w.run_for(2 * TICK);
  EXPECT_EQ(count_of(trace(), "kelpd: cannot reopen the log " + lw.path() + ": "), 1u) << trace();
  EXPECT_EQ(lw.log(), "");

  w.sys(0).fail("open_file", 0);
  w.run_for(TICK);
  EXPECT_EQ(count_of(trace(), "kelpd: the log " + lw.path() + " is open again; "), 1u) << trace();
  EXPECT_NE(lw.log().find("> Log reopened"), std::string::npos);
}

}  // namespace
}  // namespace kelp::test
