// Reads the outcome of the last run of `update PACKAGE TARGET` from a log file and prints it on
// one line, for the tests that run the real programs:
//   vandrel_read_outcome LOG PACKAGE TARGET PRESENT
// PRESENT is 1 when PACKAGE exists now, 0 when not.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "VandrelOutcome.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vandrel_read_outcome LOG PACKAGE TARGET PRESENT\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  namespace outcome = vandrel::outcome;
  const outcome::RunOutcome run =
      outcome::ReadUpdate(log, argv[2], argv[3], std::string(argv[4]) == "1");
  std::cout << outcome::Name(run.outcome);
  if (run.outcome == outcome::Outcome::kStopped) std::cout << " at " << run.stopped_at;
  if (run.failure == outcome::Failure::kDamaged) std::cout << ", damaged " << run.cause;
  if (run.failure == outcome::Failure::kOther) std::cout << ", other";
  if (!run.passed_over.empty()) {
    std::cout << ", passed over";
    for (int k : run.passed_over) std::cout << ' ' << k;
  }
  if (run.batch_ran) std::cout << ", batch ran";
  if (run.repair_tool_started) std::cout << ", repair tool started";
  if (run.outcome == outcome::Outcome::kUnknown) std::cout << ": " << run.why;
  std::cout << '\n';
  return 0;
}
