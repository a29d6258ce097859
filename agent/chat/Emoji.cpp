/*
 * Turns emoji into bracket codes and back, driven by one table, kPicker, that pairs each code
 * point with its code. The same table gives the picker its contents and order, so a new row
 * changes the panel list and both conversions together. Emoji are built as UTF-8 bytes from their
 * code points by emojiWithCode(), which the table users and the named getters share. Nothing here
 * keeps state between calls.
 */
#include "agent/chat/Emoji.h"

#include <array>
#include <utility>

namespace {

// One picker entry: the Unicode code point and the ASCII text that stands for it.
struct Pair {
    int code;
    const char* bracket;
};

// The picker's emoji with their codes, in picker order.
constexpr std::array<Pair, 35> kPicker{{
    {0x1F60A, "[):]"},  {0x1F603, "[:D]"},  {0x1F609, "[;)]"},  {0x1F62E, "[:-o]"},
    {0x1F60B, "[:p]"},  {0x1F60E, "[(H)]"}, {0x1F621, "[:@]"},  {0x1F616, "[:s]"},
    {0x1F633, "[:$]"},  {0x1F61E, "[:(]"},  {0x1F62D, "[:'(]"}, {0x1F610, "[:|]"},
    {0x1F607, "[(a)]"}, {0x1F62C, "[8o|]"}, {0x1F606, "[8-|]"}, {0x1F631, "[+o(]"},
    {0x1F385, "[<o)]"}, {0x1F634, "[|-)]"}, {0x1F615, "[*-)]"}, {0x1F637, "[:-#]"},
    {0x1F62F, "[:-*]"}, {0x1F60F, "[^o)]"}, {0x1F611, "[8-)]"}, {0x1F496, "[(|)]"},
    {0x1F494, "[(u)]"}, {0x1F319, "[(S)]"}, {0x1F31F, "[(*)]"}, {0x1F31E, "[(#)]"},
    {0x1F308, "[(R)]"}, {0x1F60D, "[({)]"}, {0x1F61A, "[(})]"}, {0x1F48B, "[(k)]"},
    {0x1F339, "[(F)]"}, {0x1F342, "[(W)]"}, {0x1F44D, "[(D)]"},
}};

// Replaces from left to right and returns the changed copy. `from` must not be empty, since an
// empty string is found at every position and the loop would not end; the callers pass table codes
// or four-byte emoji.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues behind the inserted text, so a replacement is not searched again in the same
        // pass.
        at += to.size();
    }
    return text;
}

}  // namespace

// Spreads the low 18 bits of the code over three continuation bytes of six bits each. For 0x1F60A
// these are 0x1F, 0x18 and 0x0A, which gives F0 9F 98 8A.
std::string Emoji::emojiWithCode(int code) {
    std::string s(4, '\0');
    // The lead byte is fixed, which is why the range ends at U+3FFFF: higher bits would be masked
    // away, not reported.
    s[0] = char(0xF0);
    s[1] = char(0x80 + ((code >> 12) & 0x3F));
    s[2] = char(0x80 + ((code >> 6) & 0x3F));
    s[3] = char(0x80 + (code & 0x3F));
    return s;
}

std::vector<std::string> Emoji::allEmoji() {
    return EmojiEmoticons::allEmoticons();
}

// Builds a new list on each call. An entry's index is its row in kPicker, so reordering the table
// reorders the panel.
std::vector<std::string> EmojiEmoticons::allEmoticons() {
    std::vector<std::string> out;
    out.reserve(kPicker.size());
    for (const auto& p : kPicker) out.push_back(Emoji::emojiWithCode(p.code));
    return out;
}

// Defines one getter per line below. The name must also be declared in the EmojiEmoticons class,
// or the definition does not compile.
#define HB_EMOJI(name, code) \
    std::string EmojiEmoticons::name() { return Emoji::emojiWithCode(code); }
// The getters do not depend on kPicker. This emoji, for instance, has no row there and so passes
// through both conversions unchanged.
HB_EMOJI(grinningFace, 0x1F600)
HB_EMOJI(grinningFaceWithSmilingEyes, 0x1F601)
HB_EMOJI(faceWithTearsOfJoy, 0x1F602)
HB_EMOJI(smilingFaceWithOpenMouth, 0x1F603)
HB_EMOJI(smilingFaceWithOpenMouthAndSmilingEyes, 0x1F604)
HB_EMOJI(smilingFaceWithOpenMouthAndColdSweat, 0x1F605)
HB_EMOJI(smilingFaceWithOpenMouthAndTightlyClosedEyes, 0x1F606)
HB_EMOJI(smilingFaceWithHalo, 0x1F607)
HB_EMOJI(smilingFaceWithHorns, 0x1F608)
HB_EMOJI(winkingFace, 0x1F609)
HB_EMOJI(smilingFaceWithSmilingEyes, 0x1F60A)
HB_EMOJI(faceSavouringDeliciousFood, 0x1F60B)
HB_EMOJI(relievedFace, 0x1F60C)
HB_EMOJI(smilingFaceWithHeartShapedEyes, 0x1F60D)
HB_EMOJI(smilingFaceWithSunglasses, 0x1F60E)
HB_EMOJI(smirkingFace, 0x1F60F)
HB_EMOJI(neutralFace, 0x1F610)
HB_EMOJI(expressionlessFace, 0x1F611)
HB_EMOJI(unamusedFace, 0x1F612)
HB_EMOJI(faceWithColdSweat, 0x1F613)
HB_EMOJI(pensiveFace, 0x1F614)
HB_EMOJI(confusedFace, 0x1F615)
HB_EMOJI(confoundedFace, 0x1F616)
HB_EMOJI(kissingFace, 0x1F617)
HB_EMOJI(faceThrowingAKiss, 0x1F618)
HB_EMOJI(kissingFaceWithSmilingEyes, 0x1F619)
HB_EMOJI(kissingFaceWithClosedEyes, 0x1F61A)
HB_EMOJI(faceWithStuckOutTongue, 0x1F61B)
HB_EMOJI(faceWithStuckOutTongueAndWinkingEye, 0x1F61C)
HB_EMOJI(faceWithStuckOutTongueAndTightlyClosedEyes, 0x1F61D)
HB_EMOJI(disappointedFace, 0x1F61E)
HB_EMOJI(worriedFace, 0x1F61F)
HB_EMOJI(angryFace, 0x1F620)
HB_EMOJI(poutingFace, 0x1F621)
HB_EMOJI(cryingFace, 0x1F622)
HB_EMOJI(perseveringFace, 0x1F623)
HB_EMOJI(faceWithLookOfTriumph, 0x1F624)
HB_EMOJI(disappointedButRelievedFace, 0x1F625)
HB_EMOJI(frowningFaceWithOpenMouth, 0x1F626)
HB_EMOJI(anguishedFace, 0x1F627)
HB_EMOJI(fearfulFace, 0x1F628)
HB_EMOJI(wearyFace, 0x1F629)
HB_EMOJI(sleepyFace, 0x1F62A)
HB_EMOJI(tiredFace, 0x1F62B)
HB_EMOJI(grimacingFace, 0x1F62C)
HB_EMOJI(loudlyCryingFace, 0x1F62D)
HB_EMOJI(faceWithOpenMouth, 0x1F62E)
HB_EMOJI(hushedFace, 0x1F62F)
HB_EMOJI(faceWithOpenMouthAndColdSweat, 0x1F630)
HB_EMOJI(faceScreamingInFear, 0x1F631)
HB_EMOJI(astonishedFace, 0x1F632)
HB_EMOJI(flushedFace, 0x1F633)
HB_EMOJI(sleepingFace, 0x1F634)
HB_EMOJI(dizzyFace, 0x1F635)
HB_EMOJI(faceWithoutMouth, 0x1F636)
HB_EMOJI(faceWithMedicalMask, 0x1F637)
HB_EMOJI(grinningCatFaceWithSmilingEyes, 0x1F638)
HB_EMOJI(catFaceWithTearsOfJoy, 0x1F639)
HB_EMOJI(smilingCatFaceWithOpenMouth, 0x1F63A)
HB_EMOJI(smilingCatFaceWithHeartShapedEyes, 0x1F63B)
HB_EMOJI(catFaceWithWrySmile, 0x1F63C)
HB_EMOJI(kissingCatFaceWithClosedEyes, 0x1F63D)
HB_EMOJI(poutingCatFace, 0x1F63E)
HB_EMOJI(cryingCatFace, 0x1F63F)
HB_EMOJI(wearyCatFace, 0x1F640)
HB_EMOJI(faceWithNoGoodGesture, 0x1F645)
HB_EMOJI(faceWithOkGesture, 0x1F646)
HB_EMOJI(personBowingDeeply, 0x1F647)
HB_EMOJI(seeNoEvilMonkey, 0x1F648)
HB_EMOJI(hearNoEvilMonkey, 0x1F649)
HB_EMOJI(speakNoEvilMonkey, 0x1F64A)
HB_EMOJI(happyPersonRaisingOneHand, 0x1F64B)
HB_EMOJI(personRaisingBothHandsInCelebration, 0x1F64C)
HB_EMOJI(personFrowning, 0x1F64D)
HB_EMOJI(personWithPoutingFace, 0x1F64E)
HB_EMOJI(personWithFoldedHands, 0x1F64F)
#undef HB_EMOJI

std::string ConvertToCommonEmoticonsHelper::convertToCommonEmoticons(const std::string& text) {
    std::string out = text;
    // One pass per table row. The inserted codes are plain ASCII, so they cannot form an emoji
    // that a later pass would match.
    for (const auto& p : kPicker) out = replaceAll(std::move(out), Emoji::emojiWithCode(p.code), p.bracket);
    return out;
}

// Codes are case-sensitive and matched whole, so "[:d]" stays as typed.
std::string ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(const std::string& text) {
    std::string out = text;
    // The order of the passes does not matter: each code has its only square brackets at its two
    // ends, so no code contains or overlaps another.
    for (const auto& p : kPicker) out = replaceAll(std::move(out), p.bracket, Emoji::emojiWithCode(p.code));
    return out;
}
