// webzv: the chat launcher (see webzv.h).
#include "companions/webzv/webzv.h"

int main(int argc, char **argv) {
  return zarvelin::webzv::WebzvMain(argc, argv);
}
