// The bash completions of kelpd, kelpctl and scripts/mesh, run by bash with
// the bash-completion library, as a shell would on TAB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_node.hpp"

namespace kelp {
namespace {

constexpr const char* LIBRARY = "/usr/share/bash-completion/bash_completion";

// The words offered for the command line `line` (the cursor at its end).
std::string complete(const std::string& file, const std::string& function, const std::string& line,
                     const std::string& cwd) {
  // Plays the part of the shell on TAB. A line ending in a space gets an extra empty word, because
  // the cursor then stands on a new word: "kelpctl " gives two words and COMP_CWORD 1, "kelpctl -w
  // 3 me" gives four and COMP_CWORD 3. Replies come out sorted with a space after each one, and no
  // replies print nothing at all.
  const std::string script = "source " + std::string(LIBRARY) + "; source " KELP_SOURCE_DIR
                             "/dist/bash-completion/" + file + "; cd '" + cwd + "'; COMP_LINE='" + line +
                             "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; "
                             "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                             function + "; ((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  std::string cmd = "bash --norc -c '" ;
  // The script is passed to sh inside single quotes, so each quote in it becomes '\'': close,
  // escaped quote, reopen.
  for (char c : script) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
  // Error messages from bash join the output, so they show up in the failed comparison.
  cmd += "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(completion, OffersCommandsOptionsAndArguments) {
  if (::access(LIBRARY, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
  test::scratch_dir run("kelp_completion_");
  // x9 is there to be filtered out: completing "n" must offer n1 and n2 only.
  run.file("state.json", R"({"topology": {"names": ["n1", "n2", "x9"], "edges": []}})");
  const std::string devices = complete("kelpd", "_kelpd", "kelpd -i l", run.path());
  struct {
    const char *file, *function, *line, *offered;
  } cases[] = {
      {"kelpctl", "_kelpctl", "kelpctl ", "allow disallow dot metrics neighbors routes status trace-off trace-on "},
      {"kelpctl", "_kelpctl", "kelpctl -w 3 me", "metrics "},
      {"kelpctl", "_kelpctl", "kelpctl --j", "--json "},
      {"kelpctl", "_kelpctl", "kelpctl status x", ""},  // only running daemons' devices
      {"mesh", "_kelp_mesh", "scripts/mesh re", "readdress restore "},
      {"mesh", "_kelp_mesh", "mesh down --c", "--clean "},
      {"mesh", "_kelp_mesh", "mesh up gr", "grid: "},
      {"mesh", "_kelp_mesh", "mesh cut . n", "n1 n2 "},  // the run directory's nodes
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.file, c.function, c.line, run.path()), c.offered) << c.line;
  // Searched for rather than compared whole, since other devices here may also begin with "l".
  EXPECT_NE(devices.find("lo "), std::string::npos) << devices;  // this namespace's devices
}

}  // namespace
}  // namespace kelp
