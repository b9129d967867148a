// The real program binaries answer --help, -h and --version, given as the sole argument,
// on standard output with status 0 and nothing else; among other arguments those words
// are the program's own arguments as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// A program, the operands its usage line names, and those of its other form, if any.
struct program_case {
  const char* name;
  const char* operands;
  const char* other_form;
};

constexpr program_case programs[] = {
    {"didovad",
     "[-v] [--proxy URL | --proxy-from-env] [--tls [--ca-file FILE] [--tls-cert FILE "
     "--tls-key FILE]] [--timeout SECONDS] [--max-time SECONDS] [host [port [output-file]]]",
     nullptr},
    {"echoserve",
     "[--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--idle-timeout SECONDS] "
     "[OPTION...] port",
     "[--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--idle-timeout SECONDS] "
     "[OPTION...] --unix PATH"},
    {"linefeeder",
     "[-v] [--proxy URL | --proxy-from-env] [--tls [--ca-file FILE] [--tls-cert FILE "
     "--tls-key FILE] [--tls-name NAME]] [--timeout SECONDS] remotehost remoteport",
     "[-v] --unix PATH [--tls [--ca-file FILE] [--tls-cert FILE --tls-key FILE] [--tls-name "
     "NAME]]"},
};

TEST(standard_options, help_is_the_usage_and_the_options_on_standard_output) {
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const std::string path = support::program_path(program.name);
    const auto got = support::run_program(path, {"--help"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    const std::string name = program.name;
    const std::string other = program.other_form != nullptr
                                  ? "       " + name + " " + program.other_form + "\n"
                                  : "";
    const std::string usage = "Usage: " + name + " " + program.operands + "\n" + other +
                              "       " + name + " --help | -h | --version\n";
    EXPECT_EQ(got.out.substr(0, usage.size()), usage) << got.out;
    for (const char* option : {"  -h, --help ", "  --version "}) {
      EXPECT_NE(got.out.find(option), std::string::npos) << option;
    }
    const std::string see = "See " + name + "(1).\n";
    ASSERT_GE(got.out.size(), see.size());
    EXPECT_EQ(got.out.substr(got.out.size() - see.size()), see);

    const auto short_form = support::run_program(path, {"-h"});
    EXPECT_EQ(short_form.exit_status, 0);
    EXPECT_EQ(short_form.err, "");
    EXPECT_EQ(short_form.out, got.out);
  }
}

TEST(standard_options, version_is_the_name_the_library_and_the_project_version) {
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const auto got = support::run_program(support::program_path(program.name), {"--version"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, std::string(program.name) + " (sockets) " + SOCKETS_PROJECT_VERSION + "\n");
  }
}

// Each of these command lines holds an option word, but not as the sole argument, so
// the program reads it as one of its own arguments, and refuses it as before. None of
// them names a host to look up or a server to reach.
TEST(standard_options, an_option_among_other_arguments_is_an_ordinary_argument) {
  const std::string echoserve = support::program_path("echoserve");
  const std::string linefeeder = support::program_path("linefeeder");
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {"didovad", {"127.0.0.1", "--help"}, "port \"--help\" is not an integer"},
      {"didovad", {"--version", "80", "page.html", "x"}, "usage: didovad [host [port [output-file]]]"},
      {"echoserve", {"--help", "1"}, "Usage: " + echoserve + " port"},
      {"echoserve", {"-h", "-h"}, "Usage: " + echoserve + " port"},
      {"linefeeder", {"--version", "1", "2"}, "Usage: " + linefeeder + " remotehost remoteport"},
      {"linefeeder", {"127.0.0.1", "-h"}, "port \"-h\" is not an integer"},
      {"echoserve", {"--HELP"}, "port \"--HELP\" is not an integer"},
      {"echoserve", {"-help"}, "port \"-help\" is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.front() + " ...");
    const auto got = support::run_program(support::program_path(c.program), c.args);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nraised CONSTRAINT_ERROR : " + c.report + "\n");
  }
}

// A step for before_exec, run in the child (async-signal-safe calls only): 0, or 1 when
// standard output could not be put on /dev/full.
int stdout_on_dev_full() {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) {
    return 1;
  }
  ::close(full);
  return 0;
}

TEST(standard_options, an_answer_that_cannot_be_written_is_a_system_error_with_status_1) {
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full to make writes fail";
  }
  for (const auto& program : programs) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(program.name) + " " + option);
      const auto got = support::run_program(support::program_path(program.name), {option}, {}, 20s,
                                             {.before_exec = stdout_on_dev_full});
      ASSERT_EQ(got.failed_start.step, 0) << "errno " << got.failed_start.error_number;
      EXPECT_EQ(got.exit_status, 1);
      EXPECT_EQ(got.err,
                "\nraised SYSTEM_ERROR : Unable to write to standard output: No space left on "
                "device\n");
    }
  }
}

}  // namespace
