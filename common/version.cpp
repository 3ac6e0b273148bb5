/*
 * Joins the given program name and version_text() around a fixed product label.
 */
#include "common/version.h"

namespace tandrel {

std::string version_line(std::string_view program) {
    return std::string(program) + " (Zentrik Tandrel) " + std::string(version_text());
}

}  // namespace tandrel
