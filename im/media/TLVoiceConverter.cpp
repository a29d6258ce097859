/*
 * Forwards to the C functions of the AMR codec and reduces their results to a bool or to 0 and 1.
 */
#include "im/media/TLVoiceConverter.h"

#include "im/media/AmrFileCodec.h"

bool TLVoiceConverter::isMP3File(const std::string& path) {
    return voice_file_is_mp3(path.c_str()) == 1;
}

bool TLVoiceConverter::isAMRFile(const std::string& path) {
    return voice_file_is_amr(path.c_str()) == 1;
}

// The codec's positive frame count becomes 0, so 50 frames give 0, while zero or a negative result
// gives 1.
int TLVoiceConverter::amrToWav(const std::string& amrPath, const std::string& wavSavePath) {
    return amr_decode_to_wav_file(amrPath.c_str(), wavSavePath.c_str()) > 0 ? 0 : 1;
}

int TLVoiceConverter::wavToAmr(const std::string& wavPath, const std::string& amrSavePath) {
    return amr_encode_wav_file(wavPath.c_str(), amrSavePath.c_str(), 1, 16) > 0 ? 0 : 1;
}
