#include "tools/log_util/hot_plug.h"

#include <algorithm>
#include <set>

#include "tools/log_util/pause.h"

namespace tandrel::log_util {
namespace {

std::vector<std::string> port_names(const tandrel::device::PortLister& lister) {
    std::vector<std::string> names;
    for (const auto& port : lister.list_ports()) names.push_back(port.device);
    return names;
}

}  // namespace

std::string wait_for_new_port(const tandrel::device::PortLister& lister, const Print& print,
                              std::stop_token stop) {
    print("Please connect/reconnect the USB cable ");
    auto names = port_names(lister);
    std::set<std::string> reference(names.begin(), names.end());
    for (;;) {
        names = port_names(lister);
        auto added = std::find_if(names.begin(), names.end(),
                                  [&](const std::string& n) { return !reference.count(n); });
        if (added != names.end()) {
            print("\n");
            return *added;
        }
        // The listing just compared becomes the reference: a port that appears after it is
        // compared against it on the next pass, never taken into the reference unseen.
        reference = std::set<std::string>(names.begin(), names.end());
        pause_or_stop(RETRY_PAUSE, stop);
        print(".");
    }
}

}  // namespace tandrel::log_util
