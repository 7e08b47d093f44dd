/*
 * Gives the test program a hook that registers the icon scheme.
 */
#include "LKIconSchemeHandler.h"

void larkspanTestBeforeApplication()
{
    LKIconSchemeHandler::registerScheme();
}
