/*
 * Hands out one lazily built, stateless manager for the process.
 */
#include "im/core/TLErrorManager.h"

TLErrorManager& TLErrorManager::sharedInstance() {
    static TLErrorManager instance;
    return instance;
}
