#pragma once
// The screenshots of the demo's walks, one folder for the whole run: each is written as
// "NN-name.png", NN counting every shot taken so far by any walk, so that the files sort in the
// order the screens were reached and no two walks give the same number.
#include <filesystem>
#include <string>

class DemoShots {
  public:
    explicit DemoShots(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Writes the key window's picture and logs the file; answers the file, or an empty path when
    // it could not be written.
    std::filesystem::path take(const std::string& name);
    int taken() const { return taken_; }

  private:
    std::filesystem::path folder_;
    int taken_ = 0;
};
