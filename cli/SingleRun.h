// A command run on one adapter (the one named, or the only one present) and at most one tag.
#pragma once

namespace vx {
class DriverBackends;
}

namespace vx::cli {

struct Options;
class Output;

// Runs the command in the running QCoreApplication until its link has closed; the exit status.
int RunOnOneAdapter(const Options& options, Output& output, DriverBackends& drivers);

}  // namespace vx::cli
