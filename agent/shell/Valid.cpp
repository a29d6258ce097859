/*
 * Answers the character check by passing the text to tl_isChinese unchanged.
 */
#include "agent/shell/Valid.h"

#include "im/core/TLStringCategory.h"

bool Valid::isChinese(const std::string& text) {
    return tl_isChinese(text);
}
