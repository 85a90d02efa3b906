// The runner: a job's steps on this machine and what they tell the engine. Step output becomes `Report`
// values through the job's `Sink`, which masks secrets and reads service messages; the report channel
// carries them to the report pump; `run_steps` runs the steps and answers the `Outcome`.
#pragma once

#include "runner/lines.hpp"
#include "runner/report.hpp"
#include "runner/sink.hpp"
#include "runner/steps.hpp"
