#pragma once
// Voice files between WAV (what the recorder writes and the player needs) and AMR-NB (what
// travels as a voice message), over the opencore-amr codec. One pass with fixed buffers.
//
// AMR file: the magic "#!AMR\n", then frames of one header byte (frame type in bits 6..3) and the
// frame's speech bytes. The files written here use mode 7 (12.2 kbit/s): 20 ms, 160 samples at
// 8 kHz per frame. The WAV files written by the decoder have a 48-byte header (a 20-byte "fmt "
// body), mono 16-bit at 8 kHz.
#include <cstdint>
#include <cstdio>

extern "C" {

// Encodes the samples of a WAV file (taken as 8 kHz; mono or stereo, 8 or 16 bits as told) into an
// AMR file. Answers the number of frames written; 0 when a file cannot be opened.
int amr_encode_wav_file(const char* wavPath, const char* amrPath, int channels, int bitsPerSample);
// Decodes an AMR file into a WAV file. Answers the number of frames decoded; 0 when the source
// cannot be opened or lacks the magic (no WAV file is made then).
int amr_decode_to_wav_file(const char* amrPath, const char* wavPath);
// Writes the 48-byte WAV header for `frames` decoded frames at the file's current position.
void wav_write_header(std::FILE* file, int frames);
// 1 when the file starts with "ID3" / "#!AMR\n", else 0 (also when it cannot be opened).
int voice_file_is_mp3(const char* path);
int voice_file_is_amr(const char* path);
}

// Speech bytes after the header byte of a frame of `mode` (0..15): the bit-rate table for modes
// 0 to 7, the standard sizes of the comfort-noise (5 bytes) and no-data (0) frame types above.
int amrFrameSpeechBytes(int mode);
