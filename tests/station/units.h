#pragma once
// Simulated units for station tests: each a module_sim (kit) or an adapter_sim with its module
// (Corvane) registered at a USB location in the test's own port folder. Destroying one unplugs it.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace tandrel::test {

class SimUnit {
  public:
    enum class Kind { KIT, CORVANE };
    // `slot` like "1-1.2"; `extra` are fault options for the simulator. `ports_dir`: where it
    // registers its ports (default: the test's "ports" folder). `trace_file`: a kit's events go
    // there (see events()).
    SimUnit(const TempDir& dir, Kind kind, std::string slot, std::vector<std::string> extra = {},
            std::string ports_dir = {}, std::string trace_file = {});
    ~SimUnit();
    void unplug();
    const std::string& module_port() const { return _module_port; }
    // A Corvane's adapter port (empty for a kit).
    const std::string& adapter_port() const { return _adapter_port; }
    int pid() const;
    // Images the module received, in order (files of its --images folder).
    std::vector<std::string> received() const;
    std::string images_dir() const { return _images; }
    // What the module did ("log purged", "application started", ...), in order, without times;
    // empty without a trace file.
    std::vector<std::string> events() const;

  private:
    std::unique_ptr<Process> _process;
    std::string _module_port;
    std::string _adapter_port;
    std::string _images;
    std::string _trace_file;
};

}  // namespace tandrel::test
