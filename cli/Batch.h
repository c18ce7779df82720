// `write` and `flash` of several tags (or of one): every free adapter at once, each with a link
// of its own (LinkRun, an engine; every link on the calling thread), each tag through the
// adapter that sees it first, and at the end a summary of which tag got what and how long it
// took.
#pragma once

namespace vx {
class DriverBackends;
}

namespace vx::cli {

struct Options;
class Output;

// Runs the command in the running QCoreApplication until every link has closed; the exit
// status: 0 every tag done, 1 one failed, 3 one not found (and none failed), 2 no adapter,
// 130 interrupted.
int RunOnEveryAdapter(const Options& options, Output& output, DriverBackends& drivers);

}  // namespace vx::cli
