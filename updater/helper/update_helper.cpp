// qev-update-helper: started by the program when it installs an update. Waits
// for the program to end, runs the privileged installer through the runner
// (pkexec), then starts the program again.
#include <cstdio>

#include "qev/updater/privileged.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qev::updater::HelperRequest request;
  if (!qev::updater::read_helper_arguments(args, request)) {
    std::fprintf(stderr,
                 "usage: qev-update-helper --wait-pid <pid> --folder <dir> --package <file> "
                 "--signature <file> "
                 "--version <text> --runner <program> --installer <program> --program <program> "
                 "--restart 0|1 "
                 "-- <arguments>\n");
    return 2;
  }
  return qev::updater::run_update_helper(request, std::chrono::seconds(60));
}
