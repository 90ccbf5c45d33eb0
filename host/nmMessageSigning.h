// The host functions, one table of descriptors (nmMessageSigning.cpp): Invoke finds a request's
// function by name, checks and converts its parameters, calls the crypto agent and builds the
// response object.
#pragma once

#include <cjson/cJSON.h>

// Runs the host function whose name matches pszFuncName without regard to ASCII letter case and
// returns 0; the function always builds *ppResponseJSON. Returns -1 when no function has that
// name; then no response object is made.
int Invoke(cJSON** ppResponseJSON, const char* pszFuncName, const cJSON* pParams);
