#pragma once
// Converts voice files between WAV and AMR and recognises them by their first bytes.
#include <string>

class TLVoiceConverter {
  public:
    TLVoiceConverter() = delete;

    static bool isMP3File(const std::string& path);
    static bool isAMRFile(const std::string& path);
    // 0 when at least one frame was converted, 1 otherwise. Paths pass to the file layer as they
    // are (UTF-8), so a folder with a non-ASCII name works.
    static int amrToWav(const std::string& amrPath, const std::string& wavSavePath);
    // Reads the WAV as mono 16-bit.
    static int wavToAmr(const std::string& wavPath, const std::string& amrSavePath);
};
