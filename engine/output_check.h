#pragma once
// The job's check of the booted application's output: the pattern as the job gives it, checked
// once when the job is read, and the matcher a unit runs over each line it reads.
#include <optional>
#include <string>

#include "engine/check_pattern.h"
#include "engine/job.h"
#include "engine/unit.h"

namespace tandrel::engine {

// Matches a line anywhere in it (Perl-compatible syntax); the line is CheckMatch::line and a
// group named "version" is CheckMatch::version. The pattern must have passed
// check_pattern_error.
Unit::LineMatcher line_matcher(const std::string& pattern);

// CHECK on a booted unit, when the job has a check.
void run_check(Unit& unit, const OutputExpect& expect);

}  // namespace tandrel::engine
