/*
 * Every path a test uses hangs off one temporary folder, and options() hands those paths to the
 * updater through its environment, for blocking runs and background starts alike. plug() registers
 * simulators in the same ports folder, which is how the two processes meet. Results come back as
 * image files, which the readers compare with bytes generated here.
 */
#include "tests/updater/updater_fixture.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "tools/device/module_update.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tandrel::test {
namespace {
constexpr auto IMAGE_WAIT = 10s;
constexpr auto IMAGE_POLL = 10ms;
}  // namespace

// The header declares dir before both strings, so it is already constructed when these
// initializers call it. The images folder is not created here.
UpdaterTest::UpdaterTest() : ports_dir(dir.file("ports")), sysfs_dir(dir.file("sysfs")) {
    fs::create_directories(ports_dir);
    fs::create_directories(sysfs_dir);
    fs::create_directories(dir.file("tmp"));
}

std::string UpdaterTest::updater_path() {
    return TANDREL_BINARY_DIR "/tools/updater/updater";
}

ProcessOptions UpdaterTest::options(std::vector<std::string> extra_env) const {
    ProcessOptions o;
    // Whatever a tool leaves in TMPDIR stays in the test's own folder.
    o.env = {"TANDREL_VIRTUAL_PORTS=" + ports_dir, "TANDREL_SYSFS_ROOT=" + sysfs_dir, "COLUMNS=80",
             "TMPDIR=" + dir.file("tmp")};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.unset_env = {"TANDREL_TERMINAL"};
    return o;
}

ProcessResult UpdaterTest::run(const std::vector<std::string>& args,
                               std::vector<std::string> extra_env) {
    return run_process(updater_path(), args, options(std::move(extra_env)));
}

std::unique_ptr<Process> UpdaterTest::start(const std::vector<std::string>& args,
                                            std::vector<std::string> extra_env) {
    return std::make_unique<Process>(updater_path(), args, options(std::move(extra_env)));
}

std::unique_ptr<tandrel::sim::SimProcess> UpdaterTest::plug(std::vector<std::string> sim_args) {
    return std::make_unique<tandrel::sim::SimProcess>(std::move(sim_args), ports_dir);
}

std::string UpdaterTest::received_image(int sequence, const std::string& command) const {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-", sequence);
    fs::path path = fs::path(images_dir()) / (name + command + ".bin");
    // The simulator stores an image after it has acknowledged its end, so the updater may
    // already have finished: wait for the file to appear (it appears whole).
    auto deadline = std::chrono::steady_clock::now() + IMAGE_WAIT;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(IMAGE_POLL);
    // The loop also ends on timeout, so existence is checked again. ADD_FAILURE is used because
    // ASSERT macros cannot return from a non-void function.
    if (!fs::exists(path)) {
        ADD_FAILURE() << "no received image " << path;
        return {};
    }
    return read_file(path.string());
}

std::vector<std::string> UpdaterTest::received_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a missing folder gives an end iterator instead of an exception, so the result is an
    // empty list.
    for (const auto& entry : fs::directory_iterator(images_dir(), ec)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    // Directory order is unspecified; the four-digit prefix makes name order match sequence order
    // up to 9999.
    std::sort(names.begin(), names.end());
    return names;
}

std::string UpdaterTest::write_bytes(const std::string& name, const std::string& bytes) const {
    std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

std::string padded_to_block(std::string bytes) {
    constexpr std::size_t BLOCK = 128;
    // 300 bytes leave 44 over, so 84 are added to reach 384; 256 bytes or an empty string stay
    // unchanged.
    if (bytes.size() % BLOCK) bytes.append(BLOCK - bytes.size() % BLOCK, '\xFF');
    return bytes;
}

}  // namespace tandrel::test
