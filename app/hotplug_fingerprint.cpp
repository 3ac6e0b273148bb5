/*
 * Joins the inode and modification time of four folders where ports appear into one string; a
 * folder's time changes when an entry is added or removed, so two differing results mean the ports
 * may have changed.
 */
#include "app/hotplug_fingerprint.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tools/device/port_enumeration.h"

namespace tandrel::app {

QByteArray hotplug_fingerprint() {
    std::string sysfs = "/sys";
    if (const char* root = std::getenv("TANDREL_SYSFS_ROOT"); root && *root) sysfs = root;
    const std::string folders[] = {"/dev", "/dev/pts", sysfs + "/class/tty",
                                   tandrel::device::virtual_ports_folder().string()};
    QByteArray fp;
    for (const std::string& folder : folders) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            // A missing folder keeps its place, so its later appearance also changes the result.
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
