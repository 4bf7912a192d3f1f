// morvane: the message manager (see morvane_program.h).
#include "companions/morvane/morvane_program.h"

int main(int argc, char **argv) {
  return zarvelin::morvane::MorvaneMain(argc, argv);
}
