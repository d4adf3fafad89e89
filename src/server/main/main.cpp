// Entry of the server daemon.
#include "host/Log.h"

int main(int, char**) {
  CreateGlobalLog();
  GlobalLog().Info("Server starting...");
  DestroyGlobalLog();
  return 0;
}
