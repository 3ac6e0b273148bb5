// Arbitrary text as a station job file: a job or a JobError, nothing else; a job read is written
// back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station/job.h"

namespace {

using tandrel::station::Job;
using tandrel::station::JobError;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Job job;
    try {
        job = tandrel::station::parse_job(text, "/base/jobs");
    } catch (const JobError&) {
        return 0;
    }
    check(job.baud >= tandrel::station::MIN_BAUD && job.baud <= tandrel::station::MAX_BAUD);
    // A saved job carries every image's digest.
    for (auto* image : {&job.system_image, &job.user_app, &job.network_info, &job.ble_image}) {
        if (!*image) continue;
        check((*image)->path.is_absolute());
        if ((*image)->sha256.empty()) (*image)->sha256 = std::string(64, 'a');
    }
    Job again;
    try {
        again = tandrel::station::parse_job(tandrel::station::job_to_json(job), "/elsewhere");
    } catch (const JobError&) {
        std::abort();
    }
    check(again == job);
    return 0;
}
