#pragma once
// TLChatVideoInternal is declared beside the picture internal it shares its size handling with.
#include "im/store/TLChatImageInternal.h"
