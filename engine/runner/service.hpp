// The service messages a step writes among its output: how one output line becomes reports.
#pragma once

#include <string>
#include <vector>

#include "runner/report.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::runner {

// One output line as reports, after masking it: a TeamCity service message ("##teamcity[name attrs]" with
// white space around it) becomes what its name says (message, buildStatus, buildProblem, buildNumber; any
// other name gives nothing); any other line is one "o" log line, untrimmed. Attribute values are masked
// again after unescaping, so a secret written with escapes does not come out whole.
void line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out);

// `line_reports` for a line that is masked already (the output readers mask the stream before cutting it);
// the masker still hides what unescaping brings together.
void masked_line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out);

// Whether a masked line is plain output: `masked_line_reports` would make exactly one "o" line of it, unchanged.
bool is_plain_output(std::string_view masked_line);

}  // namespace tarnwell::runner
