// zarvelin-sign: the publisher's key and the update program's signature
// (see servers/web/sign_tool.h).
//
//   zarvelin-sign keygen KEYFILE
//   zarvelin-sign sign KEYFILE FILE
#include "servers/web/sign_tool.h"

int main(int argc, char **argv) {
  return zarvelin::web::SignToolMain(argc, argv);
}
