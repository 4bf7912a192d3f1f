// kx: the stand-in meeting-room program (see kx.h).
#include "servers/meeting/kx.h"

int main(int argc, char **argv) {
  return zarvelin::meeting::KxMain(argc, argv);
}
