// fennick: the automatic-answer sync program (see fennick_sync.h).
#include "companions/fennick/fennick_sync.h"

int main(int argc, char **argv) {
  return zarvelin::fennick::FennickMain(argc, argv);
}
