/*
 * Declares three classes of static functions that are used without objects. One encodes a code
 * point, one offers the picker list and named single emoji, and one translates whole texts. Texts
 * are expected in UTF-8 on both sides. A sender runs convertToCommonEmoticons() before the text
 * leaves, and a receiver runs convertToSystemEmoticons() before showing it.
 */
#pragma once
// The 35 emoji of the face panel and their bracket codes: chat texts carry each emoji as its code
// ("[):]") on the wire and show it as the emoji again.
#include <string>
#include <vector>

// The base of the other two classes: both get their emoji strings from emojiWithCode(). It does
// not check its argument, so callers must keep to the range given below.
class Emoji {
  public:
    // Deleted because there is no state to hold; calls go through the class name.
    Emoji() = delete;
    // The character of a code point from U+10000 to U+3FFFF, as its four UTF-8 bytes.
    static std::string emojiWithCode(int code);
    // The 35 picker emoji in picker order.
    static std::vector<std::string> allEmoji();
};

// Named access to single emoji, plus the picker list behind Emoji::allEmoji(). The two sets
// differ: 24 of the 35 picker emoji have a getter here, while the other 11, such as U+1F44D, come
// only from the list.
class EmojiEmoticons {
  public:
    EmojiEmoticons() = delete;
    // The picker emoji in picker order, not the getters below; the result is a fresh vector the
    // caller may change.
    static std::vector<std::string> allEmoticons();

    // U+1F600 to U+1F640, then U+1F645 to U+1F64F.
    static std::string grinningFace();
    static std::string grinningFaceWithSmilingEyes();
    static std::string faceWithTearsOfJoy();
    // U+1F603, one of those with a bracket code, "[:D]".
    static std::string smilingFaceWithOpenMouth();
    static std::string smilingFaceWithOpenMouthAndSmilingEyes();
    static std::string smilingFaceWithOpenMouthAndColdSweat();
    static std::string smilingFaceWithOpenMouthAndTightlyClosedEyes();
    static std::string smilingFaceWithHalo();
    static std::string smilingFaceWithHorns();
    static std::string winkingFace();
    // U+1F60A, sent as "[):]".
    static std::string smilingFaceWithSmilingEyes();
    static std::string faceSavouringDeliciousFood();
    static std::string relievedFace();
    static std::string smilingFaceWithHeartShapedEyes();
    static std::string smilingFaceWithSunglasses();
    static std::string smirkingFace();
    static std::string neutralFace();
    static std::string expressionlessFace();
    static std::string unamusedFace();
    static std::string faceWithColdSweat();
    static std::string pensiveFace();
    static std::string confusedFace();
    static std::string confoundedFace();
    static std::string kissingFace();
    static std::string faceThrowingAKiss();
    static std::string kissingFaceWithSmilingEyes();
    static std::string kissingFaceWithClosedEyes();
    static std::string faceWithStuckOutTongue();
    static std::string faceWithStuckOutTongueAndWinkingEye();
    static std::string faceWithStuckOutTongueAndTightlyClosedEyes();
    static std::string disappointedFace();
    static std::string worriedFace();
    static std::string angryFace();
    static std::string poutingFace();
    static std::string cryingFace();
    static std::string perseveringFace();
    static std::string faceWithLookOfTriumph();
    static std::string disappointedButRelievedFace();
    static std::string frowningFaceWithOpenMouth();
    static std::string anguishedFace();
    static std::string fearfulFace();
    static std::string wearyFace();
    static std::string sleepyFace();
    static std::string tiredFace();
    static std::string grimacingFace();
    static std::string loudlyCryingFace();
    static std::string faceWithOpenMouth();
    static std::string hushedFace();
    static std::string faceWithOpenMouthAndColdSweat();
    static std::string faceScreamingInFear();
    static std::string astonishedFace();
    static std::string flushedFace();
    static std::string sleepingFace();
    static std::string dizzyFace();
    static std::string faceWithoutMouth();
    static std::string faceWithMedicalMask();
    static std::string grinningCatFaceWithSmilingEyes();
    static std::string catFaceWithTearsOfJoy();
    static std::string smilingCatFaceWithOpenMouth();
    static std::string smilingCatFaceWithHeartShapedEyes();
    static std::string catFaceWithWrySmile();
    static std::string kissingCatFaceWithClosedEyes();
    static std::string poutingCatFace();
    static std::string cryingCatFace();
    static std::string wearyCatFace();
    // The code points jump here from U+1F640 to U+1F645. Up to wearyCatFace() a getter's code is
    // U+1F600 plus its position from zero; from here on that count is four too low.
    static std::string faceWithNoGoodGesture();
    static std::string faceWithOkGesture();
    static std::string personBowingDeeply();
    static std::string seeNoEvilMonkey();
    static std::string hearNoEvilMonkey();
    static std::string speakNoEvilMonkey();
    static std::string happyPersonRaisingOneHand();
    static std::string personRaisingBothHandsInCelebration();
    static std::string personFrowning();
    static std::string personWithPoutingFace();
    // U+1F64F, the last one; it has no bracket code, so a chat text carries it as it is.
    static std::string personWithFoldedHands();
};

// Translates whole texts in both directions. Going out and back restores a text unless it already
// held a typed code: "[:D]" goes out unchanged and comes back as an emoji.
class ConvertToCommonEmoticonsHelper {
  public:
    ConvertToCommonEmoticonsHelper() = delete;
    // Every picker emoji replaced by its bracket code; everything else unchanged.
    static std::string convertToCommonEmoticons(const std::string& text);
    // Every bracket code replaced by its emoji; everything else unchanged.
    static std::string convertToSystemEmoticons(const std::string& text);
};
