#pragma once

namespace orvelle {

// Returns once every worker in flight has returned too.
int run_application(int argc, char** argv);

}  // namespace orvelle
