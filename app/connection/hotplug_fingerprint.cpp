/*
 * Condenses the state of four folders into one byte string, meant to be compared with an earlier
 * one: a difference says that a folder changed, not which port did.
 */
#include "app/connection/hotplug_fingerprint.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tools/device/port_enumeration.h"

namespace tandrel::app {

QByteArray hotplug_fingerprint() {
    const std::string folders[] = {"/dev", "/dev/pts",
                                   (tandrel::device::sysfs_root() / "class/tty").string(),
                                   tandrel::device::virtual_ports_folder().string()};
    QByteArray fp;
    for (const std::string& folder : folders) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            // A missing folder still fills its place, so its appearing or vanishing changes the
            // string.
            fp += "-;";
            continue;
        }
        fp += QByteArray::number(static_cast<qlonglong>(st.st_ino)) + ':' +
              QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.' +
              QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec)) + ';';
    }
    return fp;
}

}  // namespace tandrel::app
