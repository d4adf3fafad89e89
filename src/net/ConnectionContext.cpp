/*
 * Gives the base of per-connection state its out-of-line virtual destructor.
 */
#include "net/ConnectionContext.h"

TConnectionContext::~TConnectionContext() = default;
