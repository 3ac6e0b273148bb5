// The runner is what every end-to-end test stands on: output, status, environment and time-outs
// must be reported faithfully, and a hung child must not hang the test.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

using namespace std::chrono_literals;
using tandrel::test::Process;
using tandrel::test::ProcessOptions;
using tandrel::test::run_process;

TEST(ProcessRunner, SeparatesOutputAndKeepsExitCodeAndStdin) {
    ProcessOptions options;
    // The explicit length of 6 keeps the zero byte and what follows it; built from the literal
    // alone, the string would end after "in".
    options.stdin_data = std::string("in\0put", 6);
    auto r = run_process("/bin/sh", {"-c", "cat; printf 'e\\n' >&2; exit 3"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, std::string("in\0put", 6));
    EXPECT_EQ(r.err, "e\n");
}

TEST(ProcessRunner, AppliesEnvironmentChanges) {
    ProcessOptions options;
    ::setenv("TANDREL_RUNNER_B", "2", 1);
    ::setenv("TANDREL_RUNNER_C", "3", 1);
    // TANDREL_RUNNER_C is both unset and set to 4. The expected 4 shows that removals are applied
    // before additions, so an added value wins.
    options.unset_env = {"TANDREL_RUNNER_B", "TANDREL_RUNNER_C"};
    options.env = {"TANDREL_RUNNER_A=1", "HOME=/nowhere", "TANDREL_RUNNER_C=4"};
    auto r = run_process(
        "/bin/sh",
        {"-c", "echo \"$TANDREL_RUNNER_A $HOME ${TANDREL_RUNNER_B-unset} $TANDREL_RUNNER_C\""},
        options);
    // The shell form ${NAME-unset} prints "unset" only for a variable that does not exist, so an
    // empty TANDREL_RUNNER_B would fail here.
    EXPECT_EQ(r.out, "1 /nowhere unset 4\n");
}

TEST(ProcessRunner, KillsTheWholeGroupOnTimeOut) {
    ProcessOptions options;
    options.timeout = 300ms;
    // The grandchild keeps the pipes open; only killing the group ends the wait.
    auto r = run_process("/bin/sh", {"-c", "echo started; sleep 30 & wait"}, options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
}

TEST(ProcessRunner, WaitsForOutputAndDeliversSignals) {
    Process p("/bin/sh",
              {"-c", "trap 'echo got; exit 5' INT; echo ready; while :; do sleep 0.05; done"});
    // The shell prints "ready" after it has installed its trap, so the signal sent next cannot
    // arrive too early and kill it.
    ASSERT_TRUE(p.wait_for_stdout("ready\n", 10s));
    p.send_signal(SIGINT);
    auto r = p.wait(10s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "ready\ngot\n");
}

TEST(ProcessRunner, ReportsAProgramThatCannotStart) {
    EXPECT_THROW(run_process("/nonexistent/program", {}), std::system_error);
}

TEST(ProcessRunner, StderrToAFileAndAWaitThatNeverKills) {
    tandrel::test::TempDir dir;
    ProcessOptions options;
    options.stderr_file = dir.file("err.txt");
    // With stdin open the shell blocks in read, which keeps it alive for the first try_wait.
    options.keep_stdin_open = true;
    // Ends itself by a signal once its stdin closes.
    Process p("/bin/sh", {"-c", "echo diag >&2; echo ready; read line; kill -TERM $$"}, options);
    ASSERT_TRUE(p.wait_for_stdout("ready\n", 10s));
    // No value means the child is still running when the 50 ms are over, and it must survive that
    // wait for the next steps to work.
    EXPECT_EQ(p.try_wait(50ms), std::nullopt);
    p.close_stdin();
    // A death by signal is reported the way shells do it, as 128 plus the signal number: 128 + 15
    // = 143 for SIGTERM.
    EXPECT_EQ(p.try_wait(10s), std::optional<int>(128 + SIGTERM));
    EXPECT_EQ(tandrel::test::read_file(dir.file("err.txt")), "diag\n");
    EXPECT_EQ(p.err(), "");
}

TEST(ProcessRunner, StartsAGroupOfItsOwnUnlessToldToStayInOurs) {
    for (bool own : {true, false}) {
        ProcessOptions options;
        options.own_group = own;
        // The fifth field of /proc/PID/stat is the process group.
        auto r = run_process("/bin/sh", {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, options);
        std::istringstream fields(r.out);
        long pid = 0, group = 0;
        fields >> pid >> group;
        // A child leading its own group has a group number equal to its pid; otherwise it shares
        // the group of this test process.
        EXPECT_EQ(group, own ? pid : static_cast<long>(::getpgrp())) << own;
    }
}

// Every test program runs with its own user folders (the test harness makes them): a test that
// starts the application's code never writes into the caller's history, cache or settings.
TEST(PrivateEnvironment, EveryUserFolderOfATestIsUnderItsOwnFolder) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string root = std::filesystem::path(home).parent_path().string();
    EXPECT_NE(std::filesystem::path(root).filename().string().find("tandrel-test-"),
              std::string::npos)
        << root;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_TRUE(std::string(value).starts_with(root + "/")) << name << "=" << value;
    }
}
