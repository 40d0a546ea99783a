// cfgsnap-fleet: saves the configuration of every switch in an inventory,
// many at a time.
#include <cstdio>

#include "fleet/fleet_program.h"

int main(int argc, char** argv) {
  return cfgsnap::fleet::runFleetProgram(argc, argv, stdout, stderr, stdin);
}
