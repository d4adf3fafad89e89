#include "server/Version.h"
